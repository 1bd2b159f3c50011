package com.corvane.hvx6283e.win32;

/** A font file made available to the running system. The native lives in hvx6283e.dll (agent/shell). */
public class FontFileObject {
    /** Adds the fonts of the file and tells the top-level windows; false when it holds none. */
    public native boolean addFontNative(String fontFile);
}
