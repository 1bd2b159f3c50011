// Values (metabase data records) between the metabase's data buffer and Java.
#pragma once
#include <jni.h>
#include <windows.h>
#include <iadmw.h>

namespace metabase {

// The five-element Object[] of a record that the metabase returned into dataBuffer: its
// identifier, user type, attributes and data type as Integers, then its data. Only the
// returned length of data is read. Null, with the JVM's error pending, when Java fails.
jobjectArray newValueArray(JNIEnv* env, const METADATA_RECORD& record);

// What putValueData made of a Java value.
enum class PutResult { Ready, Refused, JavaFailed };

// Puts the Java value for `record.dwMDDataType` into dataBuffer and sets the record's data
// length and pointer. Refused (no Java error pending) when the value is not of the type's
// kind or does not fit the offered bytes; JavaFailed when the JVM raised an error.
PutResult putValueData(JNIEnv* env, jobject value, METADATA_RECORD& record);

// Wipes the record's data from dataBuffer when it is marked METADATA_SECURE.
void wipeSecureData(const METADATA_RECORD& record);

} // namespace metabase
