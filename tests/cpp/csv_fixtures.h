// A CSV file in a private directory under /tmp, for the tests of the CSV reader.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tarvik::testing {

class CsvFile {
 public:
  explicit CsvFile(const std::string& data) {
    char pattern[] = "/tmp/tarvik-csv-XXXXXX";
    directory_ = ::mkdtemp(pattern);
    path_ = directory_ + "/t.csv";
    std::ofstream(path_, std::ios::binary) << data;
  }
  ~CsvFile() {
    ::unlink(path_.c_str());
    ::rmdir(directory_.c_str());
  }
  CsvFile(const CsvFile&) = delete;
  CsvFile& operator=(const CsvFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
};

}  // namespace tarvik::testing
