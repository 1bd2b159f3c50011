package com.ozmir.veltaro;

import java.awt.Canvas;

/**
 * An AWT canvas that shows an ActiveX control: its native window is the parent that
 * Dispatch.CreateObjectCanvas hosts the control in; the control follows the canvas's size.
 */
public class ActiveXCanvas extends Canvas {
    /** The canvas's native window (it must be displayable). */
    public native int GetNativeHwnd();

    /** Every control hosted in that window takes the window's current size. */
    public native void ResizeCanvas(int parentHwnd);

    /** Forgets the controls hosted in that window (they go with the window). */
    public native void NativeCloseCanvas(int parentHwnd);
}
