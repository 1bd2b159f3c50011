package com.corvane.hvx6283e.win32.dotnet;

/**
 * The .NET Framework's global assembly cache and assembly metadata: whether .NET is present,
 * its system directory, installing, removing and querying assemblies in the cache, reading an
 * assembly file's identity and turning a public key into its strong-name token.
 * The natives live in hvx6283e.dll (agent/dotnet). The runtime is bound at run time, so they
 * load and answer on machines without .NET: call {@link #loadDotNETAPIsNative} before the cache,
 * metadata and token calls and {@link #unloadDotNETAPIsNative} when done, from one thread at a time.
 */
public class DotNETControlWin32 {

    /**
     * The low 16 bits of the HRESULT of the last failing cache or metadata call (for a wrapped
     * Win32 error, its error number). Written only on failure, never cleared by the natives.
     */
    public static int lastHRESULTCode;

    /** Whether the runtime's mscoree loads and has what the natives need; loads nothing for good. */
    public static native boolean isDotNETInstalledNative();

    /** Loads mscoree and the runtime's fusion.dll; true when both are ready. */
    public static native boolean loadDotNETAPIsNative();

    /** Frees what {@link #loadDotNETAPIsNative} loaded; false when a library could not be freed. */
    public static native boolean unloadDotNETAPIsNative();

    /** The runtime's system directory (with a trailing backslash), or null. */
    public static native String getCORSystemDirectoryNative();

    /** Whether the cache reports the assembly (a display name) as installed. */
    public static native boolean isAssemblyInstalledInGACNative(String assemblyName);

    /** Installs the assembly whose manifest file is given; the second argument is not used. */
    public static native boolean installAssemblyNative(String manifestPath, int unused);

    /** Removes the assembly (a display name); false when the call fails or the cache declines. */
    public static native boolean uninstallAssemblyNative(String assemblyName);

    /** The identity of the assembly in the file, or null. */
    public static native AssemblyProps queryAssemblyMetaDataNative(String assemblyFile);

    /** The strong-name token of a public key blob, or null. */
    public static native byte[] getStrongNameTokenFromPublicKeyNative(byte[] publicKey);
}
