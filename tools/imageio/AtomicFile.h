// Writes a file so that it either appears whole or not at all: the bytes go to a
// temporary file in the destination's folder (".bisphere-" and six random
// characters), which is renamed over the destination once it is complete and
// flushed to disk, and removed on any failure.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace bisphere {

class FileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The destination already exists and replacing it was not allowed.
class FileExistsError : public FileError {
  public:
    using FileError::FileError;
};

// Throws FileExistsError when `path` exists and `overwrite` is false (checked
// atomically with the rename), FileError for every other failure.
void writeFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes,
                         bool overwrite);

}  // namespace bisphere
