#pragma once
// A fresh temporary directory tree for one test: <root>/Library and <root>/Bundle, installed as
// the platform's directories while it lives and removed with everything in it afterwards.
#include <string>

namespace qvtest {

class TempLibrary {
 public:
  TempLibrary();
  ~TempLibrary();
  TempLibrary(const TempLibrary&) = delete;
  TempLibrary& operator=(const TempLibrary&) = delete;

  // The temporary directory itself, absolute.
  const std::string& root() const;
  // <root>/Library, installed as the Library directory.
  std::string library() const;
  // <root>/Bundle, installed as the main bundle directory.
  std::string bundle() const;

 private:
  std::string root_;
};

}  // namespace qvtest
