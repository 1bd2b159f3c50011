package com.corvane.hvx6283e.win32;

import java.io.IOException;

/**
 * Drives the Windows Installer for the agent. loadAPIs binds the installer (msi.dll) and the
 * WinINet URL cache at run time into a function table whose address travels as the int that
 * nearly every native takes first; unloadAPIs releases it. Installer handles (packages,
 * products, databases, views, records) travel as int values that Java owns and closes with
 * close or closeAll.
 *
 * Installing operations (installProduct, configureProductEx, uninstallProduct, applyPatch,
 * repair) run one at a time across all threads and processes of the agent; while one runs, the
 * installer's messages arrive in msiNotifyInfo and msiNotifyError of the object that started
 * it (once initCallback has been called). Installer failures come back as the installer's
 * result code; the natives declared with IOException raise it instead.
 */
public class MSIControlWin32 {

    /** Major version of the installer on this machine, as the agent has read it. */
    static short versionMajor;

    // ---- The function table

    /** True when msi.dll can be loaded. */
    public static native boolean hasWindowsInstaller();

    /** True when wininet.dll can be loaded. */
    public static native boolean hasWinInet();

    /** The function table's address, or 0 when the installer or one of its functions is missing. */
    public static native int loadAPIs();

    /** Releases the table; 0 is ignored. The address must not be used afterwards. */
    public static native void unloadAPIs(int table);

    // ---- Handles

    public native int openPackage(int table, String packagePath) throws IOException;

    public native int openProduct(int table, String productCode) throws IOException;

    public native int openPatch(int table, String patchPath) throws IOException;

    public native int openDatabase(int table, String databasePath) throws IOException;

    /** The installer's result. */
    public native int close(int table, int handle);

    /** The number of handles that were open. */
    public native int closeAll(int table);

    // ---- Properties (null on any failure)

    /** A property of a package database, read from its Property table. */
    public native String getProperty(int table, int databaseHandle, String name);

    /** A property of an install session (openPackage, openProduct); "" when it is not defined. */
    public native String getPackageProperty(int table, int installHandle, String name);

    public native String getProductProperty(int table, int productHandle, String name);

    public native String getProductInfo(int table, String productCode, String name);

    /** The installer's INSTALLSTATE: 5 installed, -1 unknown product, -2 invalid argument. */
    public native int queryProductState(int table, String productCode);

    /** A string-valued summary information property; null for numbers and dates. */
    public native String getSummaryInfoProperty(int table, int databaseHandle, int propertyId);

    // ---- Views and records

    public native int openDatabaseView(int table, int databaseHandle, String query) throws IOException;

    public native boolean executeView(int table, int viewHandle);

    /** The next record's handle, 0 after the last one. */
    public native int fetchRecord(int table, int viewHandle);

    /** The installer's result; the view handle stays open for close. */
    public native int closeView(int table, int viewHandle);

    public native int databaseApplyTransform(int table, int databaseHandle, String transformPath,
            int errorConditions);

    public native int getRecordFieldCount(int table, int recordHandle);

    /** The field as text, null for a null field. */
    public native String getRecordString(int table, int recordHandle, int field);

    public native int getRecordInteger(int table, int recordHandle, int field) throws IOException;

    // ---- Packages and the URL cache

    public native boolean isValidPackage(int table, String packagePath);

    /** Places a copy of the local file into the WinINet cache under the URL (nothing without WinINet). */
    public native void commitToInetCache(int table, String url, String localFile) throws IOException;

    // ---- Messages and settings

    /** Makes this object's class the receiver of installer messages. */
    public native void initCallback(int table);

    /**
     * Sets the installer's own user interface: 1 full, 2 reduced, 3 basic, 4 default, 5 none,
     * 6 basic with progress only; extraFlags are INSTALLUILEVEL_ flags. The previous level.
     */
    public native int setUILevelNative(int table, int level, int extraFlags);

    /** The value of an INSTALLUILEVEL_ name (exact case), 0 for an unknown name. */
    public static native int resolveInternalUIFlagNative(String name);

    /** Installer logging to logFile (null stops it); the installer's result. */
    public native int enableLog(int table, int logMode, String logFile, int attributes);

    // ---- Installing operations (the installer's result)

    public native int installProduct(int table, String packagePath, String commandLine);

    public native int configureProductEx(int table, String productCode, int installLevel, int installState,
            String commandLine);

    /** Removes the product; the removal never restarts the machine by itself. */
    public native int uninstallProduct(int table, String productCode);

    /** installType 2 patches the administrative image at adminPackagePath; any other value the product. */
    public native int applyPatch(int table, String patchPath, String adminPackagePath, String commandLine,
            int installType);

    /** repairMode is a REINSTALLMODE mask; a negative value repairs missing and changed files and all data. */
    public native int repair(int table, String productCode, int repairMode);

    // ---- Source lists (the installer's result); forCurrentUser selects the user's own list

    public native int addSource(int table, String productCode, String source, boolean forCurrentUser);

    public native int addSourceWin9x(int table, String productCode, String source, boolean forCurrentUser);

    public native int sourceListForceResolution(int table, String productCode, boolean forCurrentUser);

    public native int sourceListForceResolutionWin9x(int table, String productCode, boolean forCurrentUser);

    // ---- Queries

    /** True when the installer lists the product (the code in any case). */
    public native boolean isProductInstalled(int table, String productCode);

    /** The code of the product's patch at that index, null after the last one. */
    public native String enumPatches(int table, String productCode, int index);

    // ---- Called by the natives while an installing operation runs

    /** Warnings, information, user and action messages. */
    protected void msiNotifyInfo(String message) {
        System.out.println(message);
    }

    /** An error message; the installer is told to abort the operation. */
    protected void msiNotifyError(String message) {
        System.err.println(message);
    }

    /** Before version 2 the installer does not know some user-interface flags. */
    static short getVersionMajor() {
        return versionMajor;
    }
}
