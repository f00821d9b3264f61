// The open panel and content types.
//
// Models: file URLs; content types that a file conforms to, decided from its
// name and first bytes by the shared MIME database (images and movies); the
// open panel, main thread only, with its settings readable back and runModal
// as a modal session that keeps running main-queue work and timers until the
// host answers (host.h: SetOpenPanelResponder). Its chosen URLs come in the
// order of the answer. Leaves out: sheets, accessory views, saving, the
// panel's own browsing (the host answers with paths).
#pragma once

#include <string>
#include <vector>

#include "platform/base.h"

namespace platform {

class PLATFORM_API URL {
 public:
  static URL FileURLWithPath(std::string path, bool isDirectory);
  static URL FileURLWithPath(std::string path);  // a folder when one is there
  const std::string& path() const { return path_; }
  bool hasDirectoryPath() const { return isDirectory_; }
  bool operator==(const URL&) const = default;

  URL() = default;
  URL(std::string path, bool isDirectory) : path_(std::move(path)), isDirectory_(isDirectory) {}

 private:
  std::string path_;
  bool isDirectory_ = false;
};

// A uniform type: the image and movie supertypes of the shared MIME database.
class PLATFORM_API ContentType {
 public:
  static const ContentType& Image();  // "public.image": every image/* type
  static const ContentType& Movie();  // "public.movie": every video/* type
  const std::string& identifier() const { return identifier_; }
  // Whether the file at path, judged by its name and first bytes, is of this
  // type (or a subtype). Only a regular file (or a link to one) can be; the
  // file is never opened in a way that waits (a FIFO is not read).
  bool conformsFile(const std::string& path) const;
  bool operator==(const ContentType& o) const { return identifier_ == o.identifier_; }

  ContentType(std::string identifier, std::string mimeSupertype)
      : identifier_(std::move(identifier)), mimeSupertype_(std::move(mimeSupertype)) {}

 private:
  std::string identifier_;
  std::string mimeSupertype_;
};

enum : long { kModalResponseCancel = 0, kModalResponseOK = 1 };

class PLATFORM_API OpenPanel {
 public:
  // A new panel; null off the main thread or before the application exists.
  static Ref<OpenPanel> Create();

  bool canChooseFiles() const { return canChooseFiles_; }
  void setCanChooseFiles(bool v) { canChooseFiles_ = v; }
  bool canChooseDirectories() const { return canChooseDirectories_; }
  void setCanChooseDirectories(bool v) { canChooseDirectories_ = v; }
  bool allowsMultipleSelection() const { return allowsMultipleSelection_; }
  void setAllowsMultipleSelection(bool v) { allowsMultipleSelection_ = v; }
  const std::string& message() const { return message_; }
  void setMessage(std::string v) { message_ = std::move(v); }
  const std::string& prompt() const { return prompt_; }
  void setPrompt(std::string v) { prompt_ = std::move(v); }
  // Empty: every file.
  const std::vector<ContentType>& allowedContentTypes() const { return allowedContentTypes_; }
  void setAllowedContentTypes(std::vector<ContentType> v) { allowedContentTypes_ = std::move(v); }
  const URL& directoryURL() const { return directoryURL_; }
  void setDirectoryURL(URL v) { directoryURL_ = std::move(v); }

  // Shows the panel and returns when the host has answered: kModalResponseOK
  // with URLs() set, or kModalResponseCancel. Main thread only (cancel
  // elsewhere). Main-queue work and timers keep running meanwhile.
  long runModal();
  // The chosen files, in order; empty until an OK answer.
  const std::vector<URL>& URLs() const { return urls_; }

 private:
  bool canChooseFiles_ = true;
  bool canChooseDirectories_ = false;
  bool allowsMultipleSelection_ = false;
  std::string message_;
  std::string prompt_;
  std::vector<ContentType> allowedContentTypes_;
  URL directoryURL_;
  std::vector<URL> urls_;
};

}  // namespace platform
