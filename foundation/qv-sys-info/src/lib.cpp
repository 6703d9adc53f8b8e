/*
 * Builds the loggable text of an Error. std::visit passes the held alternative to the matching
 * overload of a local writer, which appends the variant's name and, for variants that carry a
 * value, that value in parentheses; Io hands off to the wrapped IoError's own format.
 */
#include "qv-sys-info/src/lib.hpp"

#include <string>

namespace qv_sys_info {

void Error::format(std::string& out) const {
  struct Writer {
    std::string& out;
    void operator()(const PidRange& e) const {
      out += "PidRange(";
      qv_log::write_loggable(out, e.value);
      out += ')';
    }
    void operator()(const ProcessDoesNotExist& e) const {
      out += "ProcessDoesNotExist(";
      qv_log::write_loggable(out, e.pid);
      out += ')';
    }
    void operator()(const NoParentProcess&) const { out += "NoParentProcess"; }
    void operator()(const Io& e) const {
      out += "Io(";
      e.error.format(out);
      out += ')';
    }
    void operator()(const BinaryPermissions&) const { out += "BinaryPermissions"; }
    void operator()(const Unknown&) const { out += "Unknown"; }
    void operator()(const ExecutableMismatch& e) const {
      out += "ExecutableMismatch(";
      qv_log::write_loggable(out, e.pid);
      out += ')';
    }
  };
  // std::visit needs an overload for every alternative, so a variant added to Error::Variant
  // without a matching operator() here fails to compile.
  std::visit(Writer{out}, variant_);
}

}  // namespace qv_sys_info
