package com.corvane.hvx6283e.win32;

/**
 * Owner, primary group and discretionary access-control list of a file or folder on NTFS, as
 * account names with one access mask, access mode and inheritance value per trustee. Call
 * InitializeNative first; size the arrays with getNumberOfTrusteeNative before reading.
 * The natives live in hvx6283e.dll (agent/permissions).
 */
public class PermissionsWinNT {

    /** Access modes in {@link #mode}: an allowing and a denying entry. */
    public static final byte SET_ACCESS = 2;
    public static final byte DENY_ACCESS = 3;

    /** Owner account ("DOMAIN\name", or the bare name for well-known and NT AUTHORITY accounts). */
    public String owner;
    /** Primary group account, named as the owner. */
    public String group;
    /** Entries of the arrays in use. */
    public int numberTrustee;
    /** Account name per entry. */
    public String[] trustee;
    /** Access mask per entry (an unsigned 32-bit value). */
    public long[] mask;
    /** Access mode per entry (SET_ACCESS, DENY_ACCESS; written: any ACCESS_MODE). */
    public byte[] mode;
    /** Per entry: the ACE flags when read, the inheritance of the new entry when written. */
    public long[] inherit;

    /** Binds the system's security functions; false where the system lacks them (Windows 9x). */
    public native boolean InitializeNative();

    /** The volume of the path (a drive letter, a colon and a backslash) is NTFS. */
    public native boolean ntFileSystemNative(String path);

    /** Entries of the path's DACL; 0 without one. */
    public native int getNumberOfTrusteeNative(String path);

    /** Reads owner, group and DACL of the path into the fields. */
    public native boolean getFilePermissionsNative(String path);

    /** Writes owner, group and a DACL built from the first numberTrustee entries. */
    public native boolean setFilePermissionsNative(String path);
}
