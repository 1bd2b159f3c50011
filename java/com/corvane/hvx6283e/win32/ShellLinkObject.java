package com.corvane.hvx6283e.win32;

/**
 * A shell link (shortcut) file described by its fields: createLink writes a new one from them,
 * readLink reads one back into them. The natives live in hvx6283e.dll (agent/shell).
 */
public class ShellLinkObject {
    /** Target path. */
    public String path;
    /** Command-line arguments. */
    public String args;
    /** Working directory. */
    public String workDir;
    /** Description. */
    public String description;
    /** Icon file. */
    public String iconPath;
    /** Icon index within the icon file. */
    public int iconPos;
    /** Hot key: virtual-key code in the low byte, modifier flags in the high byte. */
    public short hotkey;
    /** Show command (SW_ value). */
    public int showCmd;
    /** The HRESULT of the call that failed; not touched on success. */
    public int returnCode;

    /** Creates or replaces the link file; true when it was saved. */
    public native boolean createLink(String linkFile);

    /** Reads all properties of the link file into the fields. */
    public native boolean readLink(String linkFile);
}
