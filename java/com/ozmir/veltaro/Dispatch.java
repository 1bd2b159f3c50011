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

    // Events: the listener's id_<dispid> and event_package fields name the event classes and
    // methods; the handle goes back to IDispatch_removeListener.
    public native int IDispatch_addListener(int pSource, String sourceIid, Object listener, String eventPackage);
    public native void IDispatch_removeListener(int listenerHandle);

    // An ActiveX control hosted in a canvas's native window (ActiveXCanvas.GetNativeHwnd).
    public native int CreateObjectCanvas(String progIdOrClsid, int parentHwnd);
}
