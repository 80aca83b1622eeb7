// The Office 97-2003 content parsers of the parser object, one per format.
#pragma once

#include <memory>

#include "office97/doc_parser.h"
#include "office97/ppt_parser.h"
#include "office97/xls_parser.h"

namespace scrivel {

// The result owns the DOCParser. picture goes along as a plain pointer and must not be null, since
// Office97Parser::Close calls through it untested.
inline std::unique_ptr<ContentParser> MakeDocContentParser(ContentParser* picture, Logger* logger) {
  return std::make_unique<Office97Parser>(std::make_unique<DOCParser>(logger), picture);
}
// The same holds for picture here and in MakeXlsContentParser.
inline std::unique_ptr<ContentParser> MakePptContentParser(ContentParser* picture, Logger* logger) {
  return std::make_unique<Office97Parser>(std::make_unique<PPTParser>(logger), picture);
}
inline std::unique_ptr<ContentParser> MakeXlsContentParser(ContentParser* picture, Logger* logger) {
  return std::make_unique<Office97Parser>(std::make_unique<XLSParser>(logger), picture);
}

}  // namespace scrivel
