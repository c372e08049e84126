#pragma once
// The names of a job's working files and folders in the save folder: hidden, random and ours by
// their end, so that a later job's sweep finds what a killed one left, and nothing else.

#include <string>
#include <string_view>

namespace clipwell {

class TSaveFolder;

// One random character per mask digit, drawn uniformly from the pools the digit selects: 4 the
// digits, 2 the lower-case, 1 the upper-case letters, added up (7, 8 and 9 select all three).
std::string random_name(std::string_view mask);

// A working file's name in the save folder: hidden, random, ours by its end, and swept away by
// remove_leftover_working_files when a job was cut short. ending: ".exe", ".part" or ".d" (a
// working folder).
std::string working_name(std::string_view ending);

// Removes the working files (converters and conversion outputs, by their names) and working
// folders (a fetch's, with all in them) that a job left behind when it was killed: those that no
// running job holds. Never a link, never another name.
void remove_leftover_working_files(const TSaveFolder& save_folder);

}  // namespace clipwell
