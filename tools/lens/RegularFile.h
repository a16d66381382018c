// Reading a file a user names without being stalled or flooded by it: only a
// regular file is read, opened without waiting (a FIFO or a device is refused
// before a byte is read), and only up to a size limit, checked before reading
// and again while reading. Internal to the tools' libraries: not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace bisphere {

class FileReadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The whole contents of a regular file of at most `maxBytes` bytes. Throws
// FileReadError, "cannot read 'PATH': REASON", otherwise, and when memory for
// the contents runs out.
std::vector<std::uint8_t> readRegularFile(const std::string& path, std::size_t maxBytes);

}  // namespace bisphere
