#pragma once
// The error codes of the program's two error domains, by name.
//
//   "BTS", the bootstrapper's own codes (Bootstrapper::Errors::ErrorCode): the
//   codes of the "BTS" message table, every one of them.
//   "AGT", the Agent's codes (AgentErrors::ErrorCode): those the bootstrapper
//   decides on; the Agent may report any other value too.
//
// The codes are shared by the code, the logs, the analytics reports, the
// help pages and the message tables in resources/errors/: a code is never
// renumbered and never reused; a new one is appended with its texts.
//
// The lists below are X-macros: X(name, value) per code.  kob-make-strings
// (bootstrapper/tools/MakeStrings.cpp) includes this header and refuses to
// build the message tables unless every "BTS" code here has a text in
// resources/errors/BTS/enUS.json and every text there a code here, every
// listed Agent code has a text in resources/errors/AGT/enUS.json, and the
// Agent codes known to have none really have none.

#include <cstdint>

// The "BTS" codes, with the situation each one reports.
#define KOB_BOOTSTRAPPER_ERROR_CODES(X)                                                             \
  X(kInUseByAnotherUser, 10)         /* the product is in use by another user account */            \
  X(kSetupAlreadyRunning, 11)        /* another copy of the setup program is running */             \
  X(kDiskFull, 12)                   /* too little free space ("space") */                          \
  X(kPatchedFileInUse, 13)           /* a file to be patched is in use ("filename") */              \
  X(kFileInPlaceOfDataDirectory, 14) /* a file stands where the data directory goes ("filename") */ \
  X(kCannotCreateDirectory, 15)      /* a directory cannot be created ("directory") */              \
  X(kMissingLaunchArguments, 16)     /* started without the arguments the settings require */       \
  X(kNeedsAdministrator, 35)         /* administrator rights needed, already elevated */            \
  X(kSetupNeedsAdministrator, 36)    /* the same for the desktop application's own tool */          \
  X(kSecondaryLogonDisabled, 37)     /* arrives only through the "error" option */                  \
  X(kPatchServiceUnreachable, 40)    /* the patch service cannot be reached */                      \
  X(kPatchServiceAnswerUnusable, 41) /* the patch service's answer is unusable */                   \
  X(kExtractCreateDirectory, 50)     /* extraction: a directory cannot be created ("directory") */  \
  X(kExtractCreateFile, 51)          /* extraction: a file cannot be created ("file") */            \
  X(kExtractWriteFile, 52)           /* extraction: a file cannot be written ("file") */            \
  X(kExtractReadEntry, 53)           /* extraction: an archive entry cannot be read */              \
  X(kExtractListEntries, 54)         /* extraction: the entries cannot be listed (or a bad name) */ \
  X(kRenameTemporaryFile, 55)        /* a temporary file cannot be moved into place */              \
  X(kSetupStreamingStart, 70)        /* setup package: streaming cannot start */                    \
  X(kSetupPackageOpen, 71)           /* setup package: the package file cannot be opened */         \
  X(kSetupRangeDownload, 72)         /* setup package: a range cannot be downloaded */              \
  X(kSetupArchiveUnreadable, 73)     /* setup package: no archive; also: no entries to open */      \
  X(kAgentDownloadFailed, 74)        /* an Agent download error (2200 to 2299), converted */        \
  X(kInstallFailed, 75)              /* arrives only through the "error" option */                  \
  X(kSetupNothingExtracted, 76)      /* setup package: nothing was extracted (or refused) */        \
  X(kInstallFailedReinstall, 77)     /* 75 in a launcher run */                                     \
  X(kAgentPackageOpen, 78)           /* Agent package: the package file cannot be opened */         \
  X(kAgentRangeDownload, 79)         /* Agent package: a range cannot be downloaded */              \
  X(kAgentArchiveUnreadable, 80)     /* Agent package: no archive */                                \
  X(kAgentNothingExtracted, 81)      /* Agent package: nothing was extracted (or refused) */        \
  X(kAgentStreamingStart, 82)        /* Agent package: streaming cannot start */                    \
  X(kPathTooLong, 90)                /* the program's path is too long */                           \
  X(kRelaunchFailed, 91)             /* the bootstrapper to relaunch cannot be started */           \
  X(kAgentLaunchFailed, 92)          /* the Agent cannot be launched (Agent code 1 or 2) */         \
  X(kDesktopAppLaunchFailed, 93)     /* the desktop application cannot be started */                \
  X(kDesktopAppBusy, 94)             /* the desktop application is busy (Agent code 2410) */        \
  X(kInstallStartFailed, 100)        /* arrives only through the "error" option */                  \
  X(kUnknownAgentError, 1001)        /* shown for an Agent code without a text ("error_code") */    \
  X(kUnexpectedException, 2000)      /* a standard exception reached the thread ("message") */

// The Agent's codes that the bootstrapper names, each with a text in the
// "AGT" table.
#define KOB_AGENT_ERROR_CODES(X)                                                             \
  X(kAgentNotRunning, 1)         /* a program could not be launched */                       \
  X(kAgentNotResponding, 2)      /* the Agent broke or crashed */                            \
  X(kInvalidFolder, 800)         /* install folder: special characters or another problem */ \
  X(kNotEnoughSpace, 801)        /* install folder: the drive is full */                     \
  X(kFolderUnusable, 804)        /* install folder: cannot be used */                        \
  X(kFolderExists, 805)          /* install folder: one of that name is there already */     \
  X(kFolderNeedsPermission, 806) /* install folder: permission needed */                     \
  X(kFolderNameTooLong, 808)     /* install folder: the path is too long */                  \
  X(kConflictingActions, 2410)   /* two conflicting actions at the same time */              \
  X(kFileInUse, 2602)            /* a file to be patched is running ("filename") */

// The Agent's codes that the bootstrapper names although the "AGT" table
// has no text for them (their message is that of kUnknownAgentError).
#define KOB_AGENT_ERROR_CODES_WITHOUT_TEXT(X) \
  X(kInstallContextOpen, 2600) /* an install was asked for while one is still open */

namespace Bootstrapper::Errors {

enum ErrorCode : int32_t {
#define KOB_ERROR_CODE_ENUMERATOR(name, value) name = value,
  KOB_BOOTSTRAPPER_ERROR_CODES(KOB_ERROR_CODE_ENUMERATOR)
#undef KOB_ERROR_CODE_ENUMERATOR
};

}  // namespace Bootstrapper::Errors

namespace AgentErrors {

// Every 32-bit value is a legal Agent code, also one the message table
// lacks; the named ones are those the bootstrapper decides on.
enum ErrorCode : int32_t {
#define KOB_ERROR_CODE_ENUMERATOR(name, value) name = value,
  KOB_AGENT_ERROR_CODES(KOB_ERROR_CODE_ENUMERATOR) KOB_AGENT_ERROR_CODES_WITHOUT_TEXT(KOB_ERROR_CODE_ENUMERATOR)
#undef KOB_ERROR_CODE_ENUMERATOR

  // Ranges, inclusive.  800 to 810: the Agent waits for the user or the
  // environment (folder, disk space, disc, network, an uninstall); such a
  // report is fatal once it lasts, and is never converted.
  kAgentFatalFirst = 800,
  kAgentFatalLast = 810,
  // Download and transfer errors, shown as kAgentDownloadFailed.
  kDownloadFailedFirst = 2200,
  kDownloadFailedLast = 2299,
  // Errors of a launch of the desktop application through the Agent (with
  // kAgentNotRunning and kAgentNotResponding), shown as kDesktopAppLaunchFailed.
  kLaunchFailedFirst = 2100,
  kLaunchFailedLast = 3003,
};

}  // namespace AgentErrors
