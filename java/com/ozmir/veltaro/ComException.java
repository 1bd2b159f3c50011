package com.ozmir.veltaro;

/** A COM failure: the HRESULT, and where native code gave them, a source file and a message. */
public class ComException extends RuntimeException {
    private final int hresult;
    private final String sourceFile;

    public ComException(int hresult) {
        this(hresult, null, null);
    }

    public ComException(int hresult, String message) {
        this(hresult, null, message);
    }

    public ComException(int hresult, String sourceFile, String message) {
        super(message);
        this.hresult = hresult;
        this.sourceFile = sourceFile;
    }

    public int getHResult() {
        return hresult;
    }

    public String getSourceFile() {
        return sourceFile;
    }
}
