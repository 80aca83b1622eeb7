#include "cfb/ole_stream.h"

#include <ios>

namespace CFB {

void Check(const Status& st) {
  switch (st.code()) {
    case Errc::kOk: return;
    case Errc::kWrongFormat: throw WrongFormat();
    case Errc::kCorrupted: throw FileCorrupted();
    case Errc::kIo: throw std::ios_base::failure(st.message());
    case Errc::kOutOfRange: throw std::out_of_range(st.message());
    case Errc::kInvalidEntry: throw std::invalid_argument(st.message());
    case Errc::kBadName: throw std::range_error(st.message());
  }
  throw CFBException(st.message());
}

}  // namespace CFB
