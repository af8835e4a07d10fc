// Document tree roots of the Java binding: an org.vidave.TreeRoot served as
// a provider root of the library.
#pragma once

#include <jni.h>

// Finds the classes, methods and fields the provider calls use, from
// JNI_OnLoad (an attached native thread cannot find an app's classes):
// true, or false with a Java exception pending.
bool tree_init(JavaVM *vm, JNIEnv *env);

// Publishes the provider root NAME served by the org.vidave.TreeRoot ROOT:
// 0, or the library's error code with its error text set.
int tree_add_root(JNIEnv *env, const char *name, jobject root);
