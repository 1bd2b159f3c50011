package com.corvane.hvx6283e.win32;

/**
 * Windows file operations that Java cannot do by itself: attributes and NTFS compression, the
 * three file times, moves over existing files and moves or deletions deferred to the next
 * system start, 8.3 and long path names, version resources, drives and free space.
 * The natives live in hvx6283e.dll (agent/files).
 */
public class FileControlWin32 {

    /** Results of {@link #moveFileNative} and {@link #deleteFileNative}. */
    public static final int MOVED_NOW = 0;
    public static final int NOT_DONE = 1;
    public static final int SCHEDULED = 2;

    /** deferMode of {@link #moveFileNative}: no deferral, the NT route, the Windows 9x route. */
    public static final int DEFER_NONE = -1;
    public static final int DEFER_MOVEFILEEX = 0;
    public static final int DEFER_WININIT = 1;

    /** Results of {@link #getDriveTypeNative}. */
    public static final int DRIVE_FIXED = 1;
    public static final int DRIVE_REMOVABLE = 2;
    public static final int DRIVE_REMOTE = 3;
    public static final int DRIVE_CDROM = 4;
    public static final int DRIVE_OTHER = 5;

    // Attributes, compression (the 0x800 bit of the word) and times (FILETIME values, -1: none).
    public native int getFlagsNative(String path);
    public native boolean setFlagsNative(String path, int flags);
    public native long getCreatedNative(String path);
    public native long getLastAccessedNative(String path);
    public native long getLastModifiedNative(String path);
    public native boolean setCreatedNative(String path, long time);
    public native boolean setLastAccessedNative(String path, long time);
    public native boolean setLastModifiedNative(String path, long time);

    // Moves and deferred operations, paths and names.
    public native int deleteFileNative(String path, int unused);
    public native int moveFileNative(String from, String to, int deferMode);
    public native String getFullPathNameNative(String path);
    public native String getShortPathNameNative(String path);
    public native String getWindowsDirectoryNative();
    public native String getSystemDirectoryNative();
    public native String getUserNameNative();
    public native String getComputerNameNative();

    // Version resources, drives and space.
    public native long getVersionNative(String file);
    public native String getFilePropertyNative(String file, String name);
    public native long getFreeSpaceNative(String path);
    public native boolean isLockedNative(String path);
    public native int getNumberOfDrives();
    public native String getDriveAt(int index);
    public native int getDriveTypeNative(String root);
    public native boolean supportsFileCompressionNative(String root);
}
