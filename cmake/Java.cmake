# The Java side of the contract: the classes whose natives the libraries implement.
# `javac -h` turns them into JNI headers, so the compiler checks every native's signature.
find_program(JAVAC_EXECUTABLE javac REQUIRED)
get_filename_component(_javac_real "${JAVAC_EXECUTABLE}" REALPATH)
get_filename_component(_jdk_home "${_javac_real}" DIRECTORY)
get_filename_component(_jdk_home "${_jdk_home}" DIRECTORY)
find_path(JDK_INCLUDE_DIR jni.h PATHS ${_jdk_home}/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)

set(JNI_HEADER_DIR ${CMAKE_BINARY_DIR}/jni-headers)
set(JAVA_CLASS_DIR ${CMAKE_BINARY_DIR}/java-classes)
file(GLOB_RECURSE JAVA_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/java/*.java ${CMAKE_SOURCE_DIR}/tests/java/*.java)
set(JAVA_STAMP ${JNI_HEADER_DIR}/.stamp)
add_custom_command(OUTPUT ${JAVA_STAMP}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${JNI_HEADER_DIR} ${JAVA_CLASS_DIR}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${JNI_HEADER_DIR} ${JAVA_CLASS_DIR}
    COMMAND ${JAVAC_EXECUTABLE} -nowarn -encoding UTF-8 -d ${JAVA_CLASS_DIR} -h ${JNI_HEADER_DIR} ${JAVA_SOURCES}
    COMMAND ${CMAKE_COMMAND} -E touch ${JAVA_STAMP}
    DEPENDS ${JAVA_SOURCES}
    COMMENT "javac -h: JNI headers of the Java classes"
    VERBATIM)
add_custom_target(java_headers DEPENDS ${JAVA_STAMP})
