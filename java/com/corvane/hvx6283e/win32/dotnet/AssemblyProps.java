package com.corvane.hvx6283e.win32.dotnet;

/**
 * The identity of an assembly, as {@link DotNETControlWin32#queryAssemblyMetaDataNative} reads
 * it from the assembly's metadata. Fields that the metadata does not give keep their initial
 * values.
 */
public class AssemblyProps {
    /** The public key blob; left as constructed when the assembly has no public key. */
    public byte[] publicKeyBlob;
    /** The simple name. */
    public String name;
    /** The culture ("" for a neutral one); left as constructed when the metadata gives none. */
    public String locale;
    /** The hash algorithm identifier: an unsigned 32-bit value. */
    public long hashAlgorithm;
    /** Version parts: unsigned 16-bit values, so those above 32767 read as negative. */
    public short major;
    public short minor;
    public short build;
    public short revision;

    public AssemblyProps() {
    }
}
