#ifndef ZORV_I2P_CONTROL_QUERIES_H
#define ZORV_I2P_CONTROL_QUERIES_H

// The result writers of I2PControl and its query methods: RouterInfo, NetworkSetting,
// ClientServicesInfo and LocalDestinationInfo. A result is a sequence of entries
// `"name":value` separated by commas, written between the envelope's braces.

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/property_tree/ptree.hpp>

#include "I2PControlState.h"

namespace i2p {
namespace client {

using I2PControlTree = boost::property_tree::ptree;

// The text as a JSON string, quotes included.
void WriteJsonString(std::ostream& s, std::string_view text);
// The tree as compact JSON: the top node always an object, a node whose children all have
// empty keys an array, every leaf (and an empty node below the top) a string.
void WriteCompactJson(std::ostream& s, const I2PControlTree& tree, bool top = true);

void AppendParam(std::ostream& s, const std::string& name, int value);
// An empty text is written as null; unquoted, the text goes out as it is.
void AppendParam(std::ostream& s, const std::string& name, const std::string& value, bool quoted = true);
// Fixed point, two decimals.
void AppendParam(std::ostream& s, const std::string& name, double value);
void AppendParam(std::ostream& s, const std::string& name, const I2PControlTree& value);

class I2PControlQueries {
 public:
  explicit I2PControlQueries(I2PControlState& state);

  void HandleRouterInfo(const I2PControlTree& params, std::ostream& results);
  void HandleNetworkSetting(const I2PControlTree& params, std::ostream& results);
  void HandleClientServicesInfo(const I2PControlTree& params, std::ostream& results);
  void HandleLocalDestinationInfo(const I2PControlTree& params, std::ostream& results);

 protected:
  I2PControlState& m_State;

 private:
  using RouterInfoHandler = std::function<void(const I2PControlRouterStats&, const std::string&, std::ostream&)>;
  using ServicesHandler = std::function<I2PControlTree(const I2PControlClientServices&)>;
  std::map<std::string, RouterInfoHandler> m_RouterInfoHandlers;
  std::map<std::string, std::function<void(const std::string&, const std::string&, std::ostream&)>>
      m_NetworkSettingHandlers;
  std::map<std::string, ServicesHandler> m_ClientServicesInfoHandlers;
};

}  // namespace client
}  // namespace i2p

#endif
