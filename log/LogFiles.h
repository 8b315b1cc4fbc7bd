#pragma once
// The log files of a run: one new file per run, named with the run's start
// time, and the clean-up of old ones.
//
// None of these functions fails visibly: a file that cannot be created leaves
// a sink that discards; a directory that cannot be read is left alone.  They
// block on the file system.

#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

namespace crvn::log {

// Enables logging and adds a FileSink (truncating) on the timestamped name of
// directory/fileName.
void AddFileSink(const std::string& directory, const std::string& fileName);

// `name` with "-" and the current UTC time in the basic ISO form with
// microseconds ("20140131T100001.123456") inserted before the last full stop
// of the whole name, or appended when there is none.
std::string MakeTimestampedFileName(const std::string& name);

// The same for a given UTC time.
std::string MakeTimestampedFileName(const std::string& name, const boost::posix_time::ptime& utc);

// Files older than this many days are removed.
inline constexpr int kLogFileMaxAgeDays = 14;
// Per kind of log file (per prefix), at most this many recent files are kept.
inline constexpr size_t kLogFilesKeptPerKind = 15;

// Removes, from `directory` (not its subdirectories), the files whose names
// end in ".log" and begin with one of `prefixes` (both compared without
// regard to case; the first matching prefix is the file's kind): those last
// modified more than 14 days ago, then in each kind all but the newest 15.
// Logs each removal at level 1 through "Main".  Other files are never touched.
void RemoveOldLogFiles(const std::string& directory, const std::vector<std::string>& prefixes);

}  // namespace crvn::log
