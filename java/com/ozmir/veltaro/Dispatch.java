package com.ozmir.veltaro;

/** The Java proxy of one COM object: its IDispatch pointer, and the calls made through it. */
public class Dispatch {
    public static final int DISPATCH_METHOD = 1;
    public static final int DISPATCH_PROPERTYGET = 2;
    public static final int DISPATCH_PROPERTYPUT = 4;
    public static final int DISPATCH_PROPERTYPUTREF = 8;

    /** The object's IDispatch pointer; this proxy owns the one reference it carries. */
    public int IDispatch;

    public Dispatch(int pointer) {
        IDispatch = pointer;
    }

    // Object lifecycle.
    public native int CreateObjectVLT(String progIdOrClsid);
    public native int CreateObjectDCOM(String progIdOrClsid, String serverName);
    public native int IsServerRunning(String progIdOrClsid);
    public native int ReleaseObject(int pointer);

    // Name look-up and invocation.
    public native int IDispatch_GetIDsOfNames(int pDispatch, String name);
    public native void IDispatch_Invoke(int pDispatch, Jvariant[] args, int dispid, int wFlags, Jvariant result);
    public native void IDispatch_Invoke_CLSID(int pUnknown, String iid, Jvariant[] args, int dispid, int wFlags,
                                              Jvariant result);
}
