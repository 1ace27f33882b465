/*
 * Splits a rule into an exact flag and a bare name, then tests hosts against them by equality or
 * by suffix.
 */
#include "common/NameMatcher.h"

namespace glimmet::namematcher {

NameMatcher NewNameMatcher(std::string_view rule) {
  // Both marks are optional here: "^a.example$" gives the exact name "a.example".
  if (!rule.empty() && rule.back() == '$') rule.remove_suffix(1);
  NameMatcher m;
  if (!rule.empty() && rule.front() == '^') {
    m.exact_ = true;
    rule.remove_prefix(1);
  }
  m.name_ = std::string(rule);
  return m;
}

bool NameMatcher::IsMember(std::string_view host) const {
  if (exact_) return host == name_;
  // A rule such as "$" leaves an empty name, which admits every host.
  if (name_.empty()) return true;
  // The size test must come first, or the subtraction would wrap.
  if (host.size() < name_.size() || host.substr(host.size() - name_.size()) != name_) return false;
  if (host.size() == name_.size()) return true;
  // Only whole labels: "evil-example.com" is no member of "example.com".
  return name_.front() == '.' || host[host.size() - name_.size() - 1] == '.';
}

bool IsValidRule(std::string_view rule) { return !rule.empty() && rule.back() == '$'; }

}  // namespace glimmet::namematcher
