/* Machine-dependent JNI types for 32-bit Windows (stdcall natives, 32-bit jint). */
#ifndef _JAVASOFT_JNI_MD_H_
#define _JAVASOFT_JNI_MD_H_

/* Exports come from the .def files only: an attribute here would add names. */
#define JNIEXPORT
#define JNIIMPORT
#define JNICALL __stdcall

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
