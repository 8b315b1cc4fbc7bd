#pragma once
// The running program's build number and version text.  The build may set
// KOB_BUILD_NUMBER to make a program of another build (the self-update
// tests publish one with a higher build number).

#ifndef KOB_BUILD_NUMBER
#define KOB_BUILD_NUMBER 2598
#endif

#define KOB_BUILD_TEXT_(n) #n
#define KOB_BUILD_TEXT(n) KOB_BUILD_TEXT_(n)
#define KOB_VERSION_STRING "1.12.2." KOB_BUILD_TEXT(KOB_BUILD_NUMBER)
