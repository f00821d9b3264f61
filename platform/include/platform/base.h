// Common ground of the platform stand-in: the export attribute, owning
// references and errors.
//
// Platform objects are reference counted: a Ref<T> owns one reference, and
// the object lives while any Ref to it does. Nothing in this API hands out a
// Linux library type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#define PLATFORM_API __attribute__((visibility("default")))

namespace platform {

template <class T>
using Ref = std::shared_ptr<T>;

// A platform error: a code in a domain and a plain English description, the
// text that callers put into their own messages.
struct PLATFORM_API Error {
  std::string domain;
  long code = 0;
  std::string localizedDescription;

  static Ref<Error> Make(std::string domain, long code, std::string description) {
    return std::make_shared<Error>(Error{std::move(domain), code, std::move(description)});
  }
};

}  // namespace platform
