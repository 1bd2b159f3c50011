package com.corvane.hvx6283e.win32;

/**
 * A shortcut that an installer package made: its target, description and icon are changed in
 * place (its other properties stay) or read. The natives live in hvx6283e.dll (agent/shell).
 */
public class WIShortcutObject {
    /** Target path. */
    public String path;
    /** Description. */
    public String description;
    /** Icon file. */
    public String iconPath;
    /** Icon index within the icon file. */
    public int iconPos;

    /** Writes path, description and icon into the existing shortcut file. */
    public native boolean writeShortcutInfo(String shortcutFile);

    /** Reads path, icon and description of the shortcut file into the fields. */
    public native boolean readShortcutInfo(String shortcutFile);
}
