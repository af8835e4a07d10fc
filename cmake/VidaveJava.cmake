# Decides whether the Java binding is built: VIDAVE_JAVA_BUILD. It needs a
# JDK with the JNI headers and the JetBrains annotations jar (for the
# compiler only). VIDAVE_JAVA AUTO builds it when both are found and else
# says which one is missing; ON asks for it, so a missing part stops the
# configure; OFF leaves it out without looking. A VIDAVE_ANNOTATIONS_JAR
# that names no file counts as missing.
string(TOUPPER "${VIDAVE_JAVA}" vidave_java_mode)
set(VIDAVE_JAVA_BUILD OFF)
if(vidave_java_mode STREQUAL "AUTO" OR VIDAVE_JAVA)
  set(vidave_java_lacks "")
  find_package(Java 1.8 COMPONENTS Development QUIET)
  find_package(JNI QUIET OPTIONAL_COMPONENTS JVM)
  if(NOT Java_Development_FOUND OR NOT JNI_FOUND)
    set(vidave_java_lacks "a JDK with the JNI headers (Debian: default-jdk-headless)")
  else()
    include(UseJava)
    find_jar(VIDAVE_ANNOTATIONS_JAR NAMES org.jetbrains.annotations-java8 annotations
      PATHS /usr/share/java)
    if(NOT VIDAVE_ANNOTATIONS_JAR OR NOT EXISTS "${VIDAVE_ANNOTATIONS_JAR}")
      string(CONCAT vidave_java_lacks "the JetBrains annotations jar (Debian: "
        "libjetbrains-annotations-java; else -DVIDAVE_ANNOTATIONS_JAR=annotations.jar)")
    endif()
  endif()
  if(NOT vidave_java_lacks)
    set(VIDAVE_JAVA_BUILD ON)
  elseif(vidave_java_mode STREQUAL "AUTO")
    message(STATUS "Java binding: off, it needs ${vidave_java_lacks}")
  else()
    message(FATAL_ERROR "VIDAVE_JAVA=ON needs ${vidave_java_lacks}, or -DVIDAVE_JAVA=OFF")
  endif()
endif()
