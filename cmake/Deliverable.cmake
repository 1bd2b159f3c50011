# Helpers for the five deliverables: version resource, output into dist/.
set(DIST_DIR ${CMAKE_SOURCE_DIR}/dist)
set(SYMBOLS_DIR ${DIST_DIR}/symbols)

# deliverable_version(<target> <file name> <description> <type: DLL|APP>)
function(deliverable_version target file_name description type)
    set(VI_FILE_NAME "${file_name}")
    set(VI_DESCRIPTION "${description}")
    set(VI_INTERNAL_NAME "${target}")
    if(type STREQUAL "DLL")
        set(VI_FILE_TYPE "VFT_DLL")
    else()
        set(VI_FILE_TYPE "VFT_APP")
    endif()
    set(VI_MAJOR ${PROJECT_VERSION_MAJOR})
    set(VI_MINOR ${PROJECT_VERSION_MINOR})
    set(VI_PATCH ${PROJECT_VERSION_PATCH})
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
endfunction()

# deliverable(<target> <file name> <description>): after each build, dist/ gets the file as a
# user receives it (stripped: no debug sections, no symbol table) and dist/symbols/ its debug
# information, which the stripped copy names (.gnu_debuglink) so that a debugger finds it.
# The tests use the unstripped build output.
function(deliverable target file_name description)
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX)
    get_target_property(ttype ${target} TYPE)
    if(ttype STREQUAL "SHARED_LIBRARY")
        set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${target})
        deliverable_version(${target} ${file_name} "${description}" DLL)
    else()
        set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
        deliverable_version(${target} ${file_name} "${description}" APP)
    endif()
    if(NOT CORVANE_CHECKED)
        set(debug_file ${SYMBOLS_DIR}/${file_name}.debug)
        add_custom_command(TARGET ${target} POST_BUILD
            COMMAND ${CMAKE_COMMAND} -E make_directory ${SYMBOLS_DIR}
            COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
            COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${debug_file}
                    $<TARGET_FILE:${target}> ${DIST_DIR}/${file_name}
            VERBATIM)
    endif()
    set_property(GLOBAL APPEND PROPERTY DELIVERABLES ${target})
endfunction()
