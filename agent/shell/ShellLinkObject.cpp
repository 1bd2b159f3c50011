// ShellLinkObject: writes a new shell link from all of the object's fields and reads all of
// them back, through the shell's link object. A failure leaves its HRESULT in returnCode.
#include <com_corvane_hvx6283e_win32_ShellLinkObject.h>

#include <memory>

#include "holders/ComInit.h"
#include "jni/JniCache.h"
#include "jni/JniLookup.h"
#include "shell/ShellLink.h"

namespace {

using shell::Text;

struct Fields {
    jfieldID path, args, workDir, description, iconPath, iconPos, hotkey, showCmd, returnCode;
};

bool resolveFields(JNIEnv* env, jclass cls, Fields& f)
{
    const char* const kString = "Ljava/lang/String;";
    return jni::fieldIDs(env, cls, {
        {&f.path, "path", kString},
        {&f.args, "args", kString},
        {&f.workDir, "workDir", kString},
        {&f.description, "description", kString},
        {&f.iconPath, "iconPath", kString},
        {&f.iconPos, "iconPos", "I"},
        {&f.hotkey, "hotkey", "S"},
        {&f.showCmd, "showCmd", "I"},
        {&f.returnCode, "returnCode", "I"},
    });
}

// Looked up once per class of the objects Java hands in.
jni::ClassCache<Fields> g_fields(resolveFields);

bool lookUpFields(JNIEnv* env, jobject self, Fields& f) { return g_fields.getFor(env, self, f); }

// The result of a call that failed: its HRESULT in returnCode, unless the JVM raised an error
// (which stays pending).
jboolean failed(JNIEnv* env, jobject self, const Fields& f, HRESULT hr)
{
    if (!env->ExceptionCheck()) env->SetIntField(self, f.returnCode, hr);
    return JNI_FALSE;
}

} // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_ShellLinkObject_createLink(JNIEnv* env, jobject self,
                                                                                     jstring linkFile)
{
    Fields f;
    if (!lookUpFields(env, self, f)) return JNI_FALSE;
    WCHAR file[shell::kLinkNameUnits];
    HRESULT hr = shell::linkFileName(env, linkFile, file);
    if (FAILED(hr)) return failed(env, self, f, hr);
    // Every field is read before the link object exists: a null one saves nothing.
    Text path, args, workDir, description, iconPath;
    const struct { jfieldID field; Text* text; } texts[] = {
        // std::addressof: a holder's & is its out-parameter accessor.
        {f.path, std::addressof(path)}, {f.args, std::addressof(args)}, {f.workDir, std::addressof(workDir)},
        {f.description, std::addressof(description)}, {f.iconPath, std::addressof(iconPath)},
    };
    for (const auto& t : texts) {
        hr = shell::stringField(env, self, t.field, *t.text);
        if (FAILED(hr)) return failed(env, self, f, hr);
    }
    jint iconPos = env->GetIntField(self, f.iconPos);
    jshort hotkey = env->GetShortField(self, f.hotkey);
    jint showCmd = env->GetIntField(self, f.showCmd);

    hold::ComInit com;
    hold::Com<IShellLinkA> link;
    hold::Com<IPersistFile> persist;
    hr = shell::createShellLink(link);
    if (SUCCEEDED(hr)) hr = link->SetPath(path.get());
    if (SUCCEEDED(hr)) hr = link->SetArguments(args.get());
    if (SUCCEEDED(hr)) hr = link->SetWorkingDirectory(workDir.get());
    if (SUCCEEDED(hr)) hr = link->SetDescription(description.get());
    if (SUCCEEDED(hr)) hr = link->SetIconLocation(iconPath.get(), iconPos);
    if (SUCCEEDED(hr)) hr = link->SetHotkey(static_cast<WORD>(hotkey));
    if (SUCCEEDED(hr)) hr = link->SetShowCmd(showCmd);
    if (SUCCEEDED(hr)) hr = link->QueryInterface(IID_IPersistFile, persist.putVoid());
    if (SUCCEEDED(hr)) hr = persist->Save(file, TRUE);
    return FAILED(hr) ? failed(env, self, f, hr) : JNI_TRUE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_ShellLinkObject_readLink(JNIEnv* env, jobject self,
                                                                                   jstring linkFile)
{
    Fields f;
    if (!lookUpFields(env, self, f)) return JNI_FALSE;
    WCHAR file[shell::kLinkNameUnits];
    HRESULT hr = shell::linkFileName(env, linkFile, file);
    if (FAILED(hr)) return failed(env, self, f, hr);

    hold::ComInit com;
    hold::Com<IShellLinkA> link;
    hold::Com<IPersistFile> persist;
    hr = shell::loadShellLink(file, link, persist);
    // Each property goes to its field at once; a failure keeps those stored before it.
    IShellLinkA* l = link.get();
    if (SUCCEEDED(hr)) hr = shell::readPath(env, self, f.path, l);
    if (SUCCEEDED(hr))
        hr = shell::readText(env, self, f.workDir, [l](char* b, int n) { return l->GetWorkingDirectory(b, n); });
    if (SUCCEEDED(hr))
        hr = shell::readText(env, self, f.args, [l](char* b, int n) { return l->GetArguments(b, n); });
    if (SUCCEEDED(hr)) hr = shell::readIcon(env, self, f.iconPath, f.iconPos, l);
    if (SUCCEEDED(hr))
        hr = shell::readText(env, self, f.description, [l](char* b, int n) { return l->GetDescription(b, n); });
    if (SUCCEEDED(hr)) {
        WORD hotkey = 0;
        hr = l->GetHotkey(&hotkey);
        if (SUCCEEDED(hr)) env->SetShortField(self, f.hotkey, static_cast<jshort>(hotkey));
    }
    if (SUCCEEDED(hr)) {
        int showCmd = 0;
        hr = l->GetShowCmd(&showCmd);
        if (SUCCEEDED(hr)) env->SetIntField(self, f.showCmd, showCmd);
    }
    return FAILED(hr) ? failed(env, self, f, hr) : JNI_TRUE;
}

} // extern "C"
