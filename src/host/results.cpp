// Result lists of the host entry points (host.h): every list is packed here,
// and its names are set with its members, so that no name can drift from
// its position.
#include "host.h"

namespace norvale_host {

Member object_member(const char *name, SEXP object) {
  return {name, Member::kObject, object, 0.0, 0, nullptr};
}

Member real_member(const char *name, double value) {
  return {name, Member::kReal, R_NilValue, value, 0, nullptr};
}

Member integer_member(const char *name, int value) {
  return {name, Member::kInteger, R_NilValue, 0.0, value, nullptr};
}

Member logical_member(const char *name, bool value) {
  return {name, Member::kLogical, R_NilValue, 0.0, value ? 1 : 0, nullptr};
}

Member string_member(const char *name, const char *text) {
  return {name, Member::kString, R_NilValue, 0.0, 0, text};
}

namespace {

SEXP member_value(const Member &m) {
  switch (m.kind) {
    case Member::kReal: return Rf_ScalarReal(m.real);
    case Member::kInteger: return Rf_ScalarInteger(m.integer);
    case Member::kLogical: return Rf_ScalarLogical(m.integer);
    case Member::kString:
      return m.text ? Rf_mkString(m.text) : Rf_ScalarString(NA_STRING);
    case Member::kObject: break;
  }
  return m.object;
}

}  // namespace

SEXP result_list(std::initializer_list<Member> members) {
  const R_xlen_t count = R_xlen_t(members.size());
  bool named = count > 0;
  for (const Member &m : members) named = named && m.name;
  SEXP list = Rf_protect(Rf_allocVector(VECSXP, count));
  SEXP names = named ? Rf_protect(Rf_allocVector(STRSXP, count)) : R_NilValue;
  R_xlen_t at = 0;
  for (const Member &m : members) {
    // Each value is stored, and so protected, before the next allocation.
    SET_VECTOR_ELT(list, at, member_value(m));
    if (named) SET_STRING_ELT(names, at, Rf_mkChar(m.name));
    ++at;
  }
  if (named) Rf_setAttrib(list, R_NamesSymbol, names);
  Rf_unprotect(named ? 2 : 1);
  return list;
}

}  // namespace norvale_host
