package com.ozmir.veltaro;

/**
 * A typed value for a COM call: an argument or a result. {@code vt} is the OLE VARTYPE
 * (VT_BYREF and VT_ARRAY bits included); the value sits in the field of its type, and for
 * every reference type, and for by-reference values as a one-element array, in ObjectVal.
 */
public class Jvariant {
    public static final int VT_EMPTY = 0;
    public static final int VT_NULL = 1;
    public static final int VT_I2 = 2;
    public static final int VT_I4 = 3;
    public static final int VT_R4 = 4;
    public static final int VT_R8 = 5;
    public static final int VT_CY = 6;
    public static final int VT_DATE = 7;
    public static final int VT_BSTR = 8;
    public static final int VT_DISPATCH = 9;
    public static final int VT_ERROR = 10;
    public static final int VT_BOOL = 11;
    public static final int VT_VARIANT = 12;
    public static final int VT_DECIMAL = 14;
    public static final int VT_UI1 = 17;
    public static final int VT_UI4 = 19;
    public static final int VT_INT = 22;
    public static final int VT_USERDEFINED = 29;
    public static final int VT_RECORD = 36;
    public static final int VT_ARRAY = 0x2000;
    public static final int VT_BYREF = 0x4000;

    public long vt;
    public short shortVal;
    public int intVal;
    public float floatVal;
    public double doubleVal;
    public long longVal;
    public boolean booleanVal;
    public byte byteVal;
    public Object ObjectVal;

    public Jvariant() {
    }

    public Jvariant(long vt, Object value) {
        this.vt = vt;
        this.ObjectVal = value;
    }
}
