// Calling the natives of the table as Java does, in the case's folder, with what they print.
#include "Sweep.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "capture.h"
#include "tempdir.h"
#include "check.h"

namespace rel {

namespace {

// Arrays are folded into 'L', since both come back as references. A signature with nothing after
// the ')' counts as void.
char returnType(const std::string& sig)
{
    size_t close = sig.find(')');
    if (close == std::string::npos || close + 1 >= sig.size()) return 'V';
    char t = sig[close + 1];
    return t == '[' ? 'L' : t;
}

// The process's current directory for a scope: a relative path a native is given lands in
// the case's folder.
class InFolder {
public:
    explicit InFolder(const std::string& folder)
    {
        // The current directory belongs to the whole process, so other threads see the change too
        // until the destructor puts the old one back.
        GetCurrentDirectoryA(MAX_PATH, saved_);
        SetCurrentDirectoryA(folder.c_str());
    }
    ~InFolder() { SetCurrentDirectoryA(saved_); }
    // A copy would restore the directory a second time, at the end of its own life.
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;
private:
    char saved_[MAX_PATH];
};

} // namespace

tjvm::Library& library(const std::string& file)
{
    static std::map<std::string, std::unique_ptr<tjvm::Library>> loaded;
    // The first request for a name inserts an empty entry, which is filled below; later requests
    // get the same loaded library, kept until the process ends.
    auto& l = loaded[file];
    if (!l) l = std::make_unique<tjvm::Library>(file.c_str());
    return *l;
}

namespace {

// Name and signature are both compared, since overloads share a name and may differ in being
// static.
bool staticNative(const char* cls, const char* method, const char* sig)
{
    for (const auto& n : tjvm::nativeMethods(cls))
        if (n.name == method && n.sig == sig) return n.isStatic;
    // A method that is not listed is treated as static, so invoke makes no receiver for it.
    return true;
}

// One file of the process, kept open, takes what calls print (the loops call natives hundreds
// of thousands of times; a temporary file made for each costs more than the call).
int outputFile()
{
    static int file = [] {
        // Not marked: the sweeps would take it for something a case left behind.
        std::string path = tst::tempFolderA() + "reliability_out_" + std::to_string(GetCurrentProcessId()) + ".txt";
        // Opened once; a failure stays as -1 for the rest of the process, and callers test for it.
        // _O_TEMPORARY deletes the file when its last descriptor is closed, and the process id
        // keeps parallel runs apart.
        return _open(path.c_str(), _O_RDWR | _O_BINARY | _O_TRUNC | _O_CREAT | _O_TEMPORARY, _S_IREAD | _S_IWRITE);
    }();
    return file;
}

// While a LoopOutput lives: where standard output was, and how much of the file was read.
int g_loopSaved = -1;
HANDLE g_loopSavedHandle = nullptr;
// Everything before this offset has already been handed out by loopedStdout.
long g_loopRead = 0;

// Callers pass the end of the file as to, since a read of a full buffer is not cut off there.
// Reading moves the position that the redirected standard output shares, and leaves it at the end,
// where the next print belongs.
std::string readFrom(int file, long from, long to)
{
    std::string out;
    _lseek(file, from, SEEK_SET);
    char buf[4096];
    int n;
    while (from < to && (n = _read(file, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        from += n;
    }
    return out;
}

// What a looped call printed: what the file gained during it.
std::string loopedStdout(const std::function<void()>& fn)
{
    int file = outputFile();
    fn();
    // Text still in the stdio buffer would otherwise be missing here and be counted for the next
    // call.
    std::fflush(stdout);
    long end = _lseek(file, 0, SEEK_END);
    if (end == g_loopRead) return "";
    std::string out = readFrom(file, g_loopRead, end);
    g_loopRead = end;
    if (end > (1L << 20)) {   // the file starts again now and then
        // Length, position and g_loopRead must be reset together: a write at the old position
        // would leave a gap of zero bytes, and an old offset would hide new output.
        _chsize(file, 0);
        _lseek(file, 0, SEEK_SET);
        g_loopRead = 0;
    }
    return out;
}

// What one call prints, standard output put on the file for it. One thread at a time.
std::string capturedStdout(const std::function<void()>& fn)
{
    // A live LoopOutput has already redirected standard output, so only the growth of the file is
    // read.
    if (g_loopSaved >= 0) return loopedStdout(fn);
    int file = outputFile();
    if (file < 0) return tst::captureStdout(fn);
    // Sends what was printed earlier to the real output before the descriptor changes.
    std::fflush(stdout);
    _chsize(file, 0);
    _lseek(file, 0, SEEK_SET);
    int saved = _dup(1);
    HANDLE savedHandle = GetStdHandle(STD_OUTPUT_HANDLE);
    _dup2(file, 1);
    // The Win32 handle is set as well as the descriptor, so code that writes through GetStdHandle
    // lands in the same file.
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
    struct Restore {
        int saved;
        HANDLE h;
        // As a destructor this also runs when fn throws. The flush comes first, while descriptor 1
        // is still the file; later the text would go to the real output.
        ~Restore() { std::fflush(stdout); _dup2(saved, 1); _close(saved); SetStdHandle(STD_OUTPUT_HANDLE, h); }
    };
    {
        // The inner block ends before the file is read, so the flush in Restore has put the last
        // text there.
        Restore restore{saved, savedHandle};
        fn();
    }
    return readFrom(file, 0, _lseek(file, 0, SEEK_END));
}

Result invoke(const char* lib, const char* cls, const char* method, const char* sig, Case& c, Args args, jobject self,
              const std::function<void(Args&)>& lastMinute, How how)
{
    tjvm::Library& l = library(lib);
    bool isStatic = staticNative(cls, method, sig);
    if (!isStatic && !self) self = tjvm::allocObject(cls);
    Result r;
    r.type = returnType(sig);
    // By the time this runs, the receiver, the folder and the capture are in place, so nothing of
    // those can come between lastMinute and the call.
    auto run = [&] {
        if (lastMinute) lastMinute(args);
        r.value = isStatic ? l.callStaticArgs(cls, method, sig, args) : l.callArgs(cls, self, method, sig, args);
    };
    switch (how) {
    case How::Judged: {
        // Only this mode changes the folder; the looped and quiet ones run in whatever directory
        // the process has.
        InFolder here(c.folder());
        r.out = capturedStdout(run);
        break;
    }
    case How::Looped:
        r.out = capturedStdout(run);
        break;
    case How::Quietly:
        run();
        break;
    }
    r.thrown = tjvm::takeException();
    return r;
}

} // namespace

LoopOutput::LoopOutput()
{
    int file = outputFile();
    // Without a file g_loopSaved stays -1, which makes the destructor do nothing and
    // capturedStdout fall back to its own capture.
    if (file < 0 || g_loopSaved >= 0) return;
    std::fflush(stdout);
    _chsize(file, 0);
    _lseek(file, 0, SEEK_SET);
    g_loopRead = 0;
    // This also switches capturedStdout over to loopedStdout.
    g_loopSaved = _dup(1);
    g_loopSavedHandle = GetStdHandle(STD_OUTPUT_HANDLE);
    _dup2(file, 1);
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
}

LoopOutput::~LoopOutput()
{
    if (g_loopSaved < 0) return;
    std::fflush(stdout);
    _dup2(g_loopSaved, 1);
    _close(g_loopSaved);
    SetStdHandle(STD_OUTPUT_HANDLE, g_loopSavedHandle);
    g_loopSaved = -1;
}

Result callNative(const char* lib, const char* cls, const char* method, const char* sig, Case& c,
                  Args args, jobject self, const std::function<void(Args&)>& lastMinute)
{
    return invoke(lib, cls, method, sig, c, std::move(args), self, lastMinute, How::Judged);
}

Result call(const Row& row, Case& c, Args args, const std::function<void(Args&)>& lastMinute, jobject self, How how)
{
    // The row's own maker has to be asked here, because invoke knows only the class and would
    // allocate a plain object.
    if (!row.isStatic && !self) self = row.self ? row.self(c) : tjvm::allocObject(row.cls.c_str());
    return invoke(row.library.c_str(), row.cls.c_str(), row.method.c_str(), row.sig.c_str(), c, std::move(args), self,
                  lastMinute, how);
}

namespace {

// One piece of a printf format: literal text, or a conversion.
struct Piece {
    char conv;           // 0: literal
    bool alternate;      // "%#x"
    std::string text;
};

// "GetLastError: %d" becomes the literal "GetLastError: " and a conversion 'd'. A '%' that is the
// last character is kept as literal text.
std::vector<Piece> piecesOf(const std::string& format)
{
    std::vector<Piece> pieces;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            size_t j = i + 1;
            bool alternate = false;
            // Flags, width, precision and 'l' are passed over, so "%08lx" counts as plain 'x';
            // only '#' is remembered, as it changes what is printed.
            while (j < format.size() && std::strchr("#-+ 0123456789.l", format[j])) {
                if (format[j] == '#') alternate = true;
                ++j;
            }
            char conv = j < format.size() ? format[j] : '%';
            i = j;
            if (conv == '%') {
                // A literal percent sign joins the text before it, so "50%% done" stays one piece.
                if (pieces.empty() || pieces.back().conv) pieces.push_back({0, false, ""});
                pieces.back().text += '%';
            } else {
                pieces.push_back({conv, alternate, ""});
            }
            continue;
        }
        if (pieces.empty() || pieces.back().conv) pieces.push_back({0, false, ""});
        pieces.back().text += format[i];
    }
    return pieces;
}

size_t digitsAt(const std::string& s, size_t at, bool hex)
{
    size_t n = 0;
    while (at + n < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[at + n])) != 0
                                     : std::isdigit(static_cast<unsigned char>(s[at + n])) != 0))
        ++n;
    return n;
}

// Whether line[at...] is what pieces[k...] print.
bool matches(const std::vector<Piece>& pieces, size_t k, const std::string& line, size_t at)
{
    if (k == pieces.size()) return at == line.size();
    const Piece& p = pieces[k];
    // The text must match in full before at moves on, which keeps at within the line.
    if (!p.conv) return line.compare(at, p.text.size(), p.text) == 0 && matches(pieces, k + 1, line, at + p.text.size());
    switch (p.conv) {
    case 's':
    case 'S':
        // A string may be any text, even none, so every end is tried, the longest first: at 0 in
        // "ab" these are 2, 1 and 0. The rest of the pattern decides which one fits.
        for (size_t end = line.size() + 1; end-- > at;)
            if (matches(pieces, k + 1, line, end)) return true;
        return false;
    case 'c':
        return at < line.size() && matches(pieces, k + 1, line, at + 1);
    case 'd':
    case 'i': {
        size_t sign = at < line.size() && line[at] == '-' ? 1 : 0;
        // Takes the whole run of digits and never gives any back, unlike the string case.
        size_t n = digitsAt(line, at + sign, false);
        return n > 0 && matches(pieces, k + 1, line, at + sign + n);
    }
    case 'u': {
        size_t n = digitsAt(line, at, false);
        return n > 0 && matches(pieces, k + 1, line, at + n);
    }
    case 'x':
    case 'X': {
        // printf writes zero under "%#x" as a bare "0", so a missing prefix is no mismatch and
        // falls through to the plain digits.
        if (p.alternate && line.compare(at, 2, "0x") == 0) {
            size_t n = digitsAt(line, at + 2, true);
            return n > 0 && matches(pieces, k + 1, line, at + 2 + n);
        }
        size_t n = digitsAt(line, at, true);
        return n > 0 && matches(pieces, k + 1, line, at + n);
    }
    default:
        // Other conversions match nothing, so a line printed from such a format is reported.
        return false;
    }
}

} // namespace

// Each line must match some format from end to end, though a format need not be printed at all.
// With no formats, any output is a problem.
std::string printedProblems(const std::vector<std::string>& formats, const std::string& out)
{
    std::vector<std::vector<Piece>> patterns;
    for (const auto& f : formats) {
        std::string line = f;
        // Lines are compared without their newline, so a format of just "\n" matches an empty
        // line.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        patterns.push_back(piecesOf(line));
    }
    std::string problems;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A last line without a newline is checked like the others and ends the loop.
        start = end == std::string::npos ? out.size() : end + 1;
        bool known = false;
        for (const auto& p : patterns)
            if (matches(p, 0, line, 0)) known = true;
        if (!known) {
            std::string shown = line.size() > 120 ? line.substr(0, 120) + "..." : line;
            problems += (problems.empty() ? "printed a line of no format of its own: \"" : "; \"") + shown + "\"";
        }
    }
    return problems;
}

} // namespace rel
