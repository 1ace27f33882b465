// Host-name patterns for relays: an optional leading "^", a name, and a final "$".
// With "^" the host must equal the name; without it the host must equal the name or end
// with "." followed by the name (a whole-label suffix). Letter case matters.
#pragma once

#include <string>
#include <string_view>

namespace glimmet::namematcher {

class NameMatcher {
 public:
  bool IsMember(std::string_view host) const;
  bool Exact() const { return exact_; }
  const std::string& Name() const { return name_; }

 private:
  friend NameMatcher NewNameMatcher(std::string_view rule);
  bool exact_ = false;
  std::string name_;
};

NameMatcher NewNameMatcher(std::string_view rule);
bool IsValidRule(std::string_view rule);

}  // namespace glimmet::namematcher
