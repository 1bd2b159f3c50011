// WIShortcutObject: changes the target, description and icon of a shortcut that exists (an
// installer package made it), keeping its other properties, and reads those three back.
#include <com_corvane_hvx6283e_win32_WIShortcutObject.h>

#include "holders/ComInit.h"
#include "jni/JniCache.h"
#include "jni/JniLookup.h"
#include "shell/ShellLink.h"

namespace {

using shell::Text;

// IDs of the Java fields that both natives use; iconPos is an int, the other three are Strings.
struct Fields {
    jfieldID path, description, iconPath, iconPos;
};

bool resolveFields(JNIEnv* env, jclass cls, Fields& f)
{
    const char* const kString = "Ljava/lang/String;";
    return jni::fieldIDs(env, cls, {
        {&f.path, "path", kString},
        {&f.description, "description", kString},
        {&f.iconPath, "iconPath", kString},
        {&f.iconPos, "iconPos", "I"},
    });
}

// Looked up once per class of the objects Java hands in.
jni::ClassCache<Fields> g_fields(resolveFields);

bool lookUpFields(JNIEnv* env, jobject self, Fields& f) { return g_fields.getFor(env, self, f); }

} // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_WIShortcutObject_writeShortcutInfo(JNIEnv* env, jobject self,
                                                                                             jstring shortcutFile)
{
    Fields f;
    // Wide because IPersistFile takes wide names, although the link's own strings go through the
    // ANSI IShellLinkA.
    WCHAR file[shell::kLinkNameUnits];
    Text path, description, iconPath;
    // Everything is read from Java before COM is touched, so a bad file name or field returns
    // JNI_FALSE with the shortcut unopened.
    if (!lookUpFields(env, self, f) || FAILED(shell::linkFileName(env, shortcutFile, file)) ||
        FAILED(shell::stringField(env, self, f.path, path)) ||
        FAILED(shell::stringField(env, self, f.description, description)) ||
        FAILED(shell::stringField(env, self, f.iconPath, iconPath)))
        return JNI_FALSE;
    jint iconPos = env->GetIntField(self, f.iconPos);

    // Declared before the two interface holders, which C++ therefore destroys first, while com
    // still exists.
    hold::ComInit com;
    hold::Com<IShellLinkA> link;
    hold::Com<IPersistFile> persist;
    // Arguments, working directory, hot key and show command stay as they were loaded.
    HRESULT hr = shell::loadShellLink(file, link, persist);
    // Each setter runs only while hr is a success, and changes just the loaded object. The file on
    // disk is written by Save, which is skipped if a setter fails, so a partial change is not
    // stored.
    if (SUCCEEDED(hr)) hr = link->SetPath(path.get());
    if (SUCCEEDED(hr)) hr = link->SetDescription(description.get());
    if (SUCCEEDED(hr)) hr = link->SetIconLocation(iconPath.get(), iconPos);
    if (SUCCEEDED(hr)) hr = persist->Save(file, TRUE);
    return SUCCEEDED(hr) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_WIShortcutObject_readShortcutInfo(JNIEnv* env, jobject self,
                                                                                            jstring shortcutFile)
{
    Fields f;
    WCHAR file[shell::kLinkNameUnits];
    if (!lookUpFields(env, self, f) || FAILED(shell::linkFileName(env, shortcutFile, file))) return JNI_FALSE;

    hold::ComInit com;
    hold::Com<IShellLinkA> link;
    hold::Com<IPersistFile> persist;
    HRESULT hr = shell::loadShellLink(file, link, persist);
    // Borrowed for the calls below, with link still the owner; it is used only once hr shows that
    // the load worked.
    IShellLinkA* l = link.get();
    if (SUCCEEDED(hr)) hr = shell::readPath(env, self, f.path, l);
    if (SUCCEEDED(hr)) hr = shell::readIcon(env, self, f.iconPath, f.iconPos, l);
    // The lambda gives GetDescription the plain buffer-and-length form that readText calls.
    if (SUCCEEDED(hr))
        hr = shell::readText(env, self, f.description, [l](char* b, int n) { return l->GetDescription(b, n); });
    return SUCCEEDED(hr) ? JNI_TRUE : JNI_FALSE;
}

} // extern "C"
