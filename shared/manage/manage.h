// Requests to the volume file system and the cluster services through
// their virtual command files: the request is written into the open file
// and the service's reply is read back from the same open file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace manage {

// The volume file system's management command file.
inline constexpr const char* kDUVCommandFile = "/_admin/Manage_DUV/manage.cmd";
// Written ahead of every request document.
inline constexpr const char* kCommandHeader = "<virtualIO><datastream name=\"command\"/></virtualIO>";

// One exchange on a command file: opens it for reading and writing (never
// creating it), writes header and request in one write at offset 0, and
// reads the whole reply back from offset 0.
platform::Result<std::string> doCmdRequest(const std::string& path, const std::string& label,
                                           std::string_view request, std::string_view header);

// A request to the volume file system: the payload inside <duvRequest>;
// returns the inner XML of the reply's <duvReply> element.
platform::Result<std::string> DoDUVRequest(const std::string& label, std::string_view payload);

// A request to a cluster command file: the payload inside <klrRequest>;
// returns the inner XML of the reply's <klrReply> element.
platform::Result<std::string> DoKLRRequest(const std::string& path, const std::string& label,
                                           std::string_view payload);

// A text made safe for XML character data and attribute values.
std::string EscapeXML(std::string_view text);

// A document decoded tolerantly: what precedes a broken or missing end tag
// is kept, unknown or malformed entities stay in the text as written. The
// first element must be named root; a text without any element, or with
// another first element, is an error.
struct XmlDoc {
  std::shared_ptr<pugi::xml_document> doc;
  pugi::xml_node root;
};
platform::Result<XmlDoc> DecodeXML(std::string_view text, std::string_view root);

// The children of an element written back as XML, without indentation.
std::string InnerXML(const pugi::xml_node& node);

// Where the command files are opened: the fixed path with the root
// prepended (empty outside tests).
std::string CommandFilePath(const std::string& path);

namespace testing {
// A directory that stands for "/" when command files are opened.
void SetRoot(const std::string& root);
}  // namespace testing

}  // namespace manage
