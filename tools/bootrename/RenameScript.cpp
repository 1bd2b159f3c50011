#include "RenameScript.h"

#include <windows.h>
#include <cstring>
#include <utility>

#include "holders/Holders.h"

namespace {

constexpr int kScriptDone = 0;
constexpr int kStopped = -1;

// A line from its first double quote, plus the line feed and NUL appended to it.
constexpr size_t kLineBufferSize = 2048;
constexpr size_t kMaxLineText = kLineBufferSize - 2;

constexpr char kLogName[] = "rename.log";
constexpr char kNoScriptEntry[] = "Could not find script file";
constexpr char kSourceMissingEntry[] = "Could not be found, cancelling rename\n";
// Our entry for a line that does not fit the buffer: it is not carried out, because cutting it
// could cut a path and name another file.
constexpr char kLongLineEntry[] = "\nSkipping a line longer than 2046 bytes\n";

// A piece of text cut out at a character: `text` is empty when the character is not there,
// and `noMemory` tells a failed allocation from that.
struct Part {
    hold::Heap<char> text;
    bool noMemory = false;
};

enum class Side { Before, After };

// A new NUL-terminated copy of the part of `text` before or after the first `ch` (the
// character excluded); none when `text` is none or holds no `ch`.
Part splitAtChar(const char* text, char ch, Side side)
{
    Part part;
    if (!text) return part;
    const char* at = std::strchr(text, ch);
    if (!at) return part;
    const char* from = side == Side::Before ? text : at + 1;
    size_t length = side == Side::Before ? size_t(at - text) : std::strlen(at + 1);
    part.text = hold::Heap<char>::alloc(length + 1, HEAP_ZERO_MEMORY);
    if (!part.text) {
        part.noMemory = true;
        return part;
    }
    std::memcpy(part.text.get(), from, length);
    return part;
}

// The text after the `opening`-th double quote of `text`, up to the next double quote.
Part quotedPart(const char* text, int opening)
{
    Part rest;
    const char* from = text;
    for (int i = 0; i < opening; ++i) {
        Part next = splitAtChar(from, '"', Side::After);
        if (!next.text) return next;
        rest = std::move(next);
        from = rest.text.get();
    }
    return splitAtChar(from, '"', Side::Before);
}

class Log {
public:
    Log()
        : file_(CreateFileA(kLogName, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr))
    {
    }
    // Failures are ignored: the log is a record, not a condition of the run.
    void write(const char* text)
    {
        if (!file_) return;
        DWORD written;
        WriteFile(file_.get(), text, lstrlenA(text), &written, nullptr);
    }
    void close() { file_.reset(); }

private:
    hold::FileHandle file_;   // written from its first byte, not truncated
};

bool readByte(HANDLE file, char& byte)
{
    DWORD read = 0;
    return ReadFile(file, &byte, 1, &read, nullptr) && read == 1;
}

// Collects a line from its first double quote (already read) up to its line feed or the end
// of the file, terminated with a line feed and NUL. Returns false for a line that does not fit;
// it is then read to its end but not kept.
bool readLine(HANDLE script, char (&line)[kLineBufferSize])
{
    std::memset(line, 0, sizeof line);
    size_t length = 0;
    line[length++] = '"';
    bool fits = true;
    char byte;
    while (readByte(script, byte) && byte != '\n') {
        if (length < kMaxLineText) line[length++] = byte;
        else fits = false;
    }
    line[length] = '\n';
    line[length + 1] = '\0';
    return fits;
}

HANDLE openForReading(const char* path)
{
    return CreateFileA(path, GENERIC_READ, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Puts `from` in the place of `to` in one step, so that a move that fails leaves the old file
// there. Only where that call does not exist (Windows 9x) is the old file deleted first.
void replaceFile(const char* from, const char* to)
{
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) return;
    if (GetLastError() != ERROR_CALL_NOT_IMPLEMENTED) return;
    DeleteFileA(to);
    MoveFileA(from, to);
}

void renameFile(Log& log, const char* from, const char* to)
{
    hold::FileHandle source(openForReading(from));
    if (!source) {
        log.write(from);
        log.write(kSourceMissingEntry);
        return;
    }
    source.reset();
    log.write("\nRenaming ");
    log.write(from);
    log.write(" to ");
    log.write(to);
    log.write("\n");
    replaceFile(from, to);
}

void deleteFile(Log& log, const char* path)
{
    log.write("\nDeleting ");
    log.write(path);
    log.write("\n");
    DeleteFileA(path);
}

// Carries out one line; false when the run must stop here.
bool carryOutLine(Log& log, const char* line)
{
    Part first = quotedPart(line, 1);
    if (!first.text) return false;   // never closed
    Part second = quotedPart(line, 3);
    // Without memory for the second path the line would read as a deletion.
    if (second.noMemory) return false;
    if (second.text && second.text.get()[0] != '\0')
        renameFile(log, first.text.get(), second.text.get());
    else
        deleteFile(log, first.text.get());
    return true;
}

} // namespace

int runRenameScript(const char* commandLine)
{
    if (!commandLine) return kStopped;
    Log log;
    log.write(commandLine);
    log.write("\n");

    // Quoted: the text between the first two double quotes; otherwise the whole text.
    Part quoted;
    const char* scriptPath = commandLine;
    if (std::strchr(commandLine, '"')) {
        quoted = quotedPart(commandLine, 1);
        scriptPath = quoted.text.get();
    }
    hold::FileHandle script(scriptPath ? openForReading(scriptPath) : INVALID_HANDLE_VALUE);
    if (!script) {
        log.write(kNoScriptEntry);
        log.write("\n");
        return kStopped;
    }

    // Bytes before a line's first double quote are skipped; so are lines without one.
    char line[kLineBufferSize];
    char next;
    while (readByte(script.get(), next)) {
        if (next != '"') continue;
        if (!readLine(script.get(), line)) {
            log.write(kLongLineEntry);
            continue;
        }
        if (!carryOutLine(log, line)) return kStopped;   // the script stays for another run
    }

    script.reset();
    log.close();
    DeleteFileA(scriptPath);
    return kScriptDone;
}
