package com.corvane.hvx6283e.win32;

/**
 * One Windows service, described by its fields. The natives create a service from them,
 * delete a service by name, read a service's configuration back into them, and test whether
 * a service exists.
 */
public class NTServiceObject {
    /** Display name. */
    public String dispName;
    /** Service type (0x10 own process, 0x20 share process, 1, 2, 8 drivers), without 0x100. */
    public int type;
    /** May interact with the desktop (SERVICE_INTERACTIVE_PROCESS). */
    public boolean desktop;
    /** Start type. */
    public int start;
    /** Error control. */
    public int errorControl;
    /** Image path (command line). */
    public String path;
    /** Load order group. */
    public String group;
    /** Account the service runs as. */
    public String account;
    /** Password of that account; passed to the service manager only, never read back. */
    public String passwd;
    /** Services and groups that must start first: ANSI names, each NUL-terminated, then a NUL. */
    public byte[] dependencies;
    /** Windows error code of the last creation attempt. */
    public int returnCode;

    /** Creates the service; an existing entry of that name is replaced. */
    public native boolean createService(String name);

    /** Stops and deletes the service; true when the service manager deleted it. */
    public native boolean deleteService(String name);

    /** Fills the fields (all but passwd and returnCode) from the service's configuration. */
    public native boolean queryService(String name);

    /** 0 no such service, 1 it exists, 2 it exists but its configuration cannot be read. */
    public native int serviceExists(String name);
}
