// In-process tests of code that writes to the standard streams or reads the
// standard input: a descriptor captured into a temporary file, and standard
// input read from a text.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace tolvane::testing {

// What a file descriptor receives while the capture lives.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    tmp_ = std::tmpfile();
    saved_ = dup(fd);
    dup2(fileno(tmp_), fd);
  }
  ~FdCapture() {
    if (saved_ >= 0) Stop();
    std::fclose(tmp_);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Puts the descriptor back; what it received meanwhile.
  std::string Stop() {
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    std::string out;
    std::rewind(tmp_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::FILE* tmp_ = nullptr;
};

// Standard input from `text`, in a file: never a console.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string& text) {
    std::FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
    saved_ = dup(STDIN_FILENO);
    int fd = dup(fileno(f));
    std::fclose(f);
    lseek(fd, 0, SEEK_SET);
    dup2(fd, STDIN_FILENO);
    close(fd);
  }
  ~StdinFrom() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    clearerr(stdin);
  }
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace tolvane::testing
