# Lets clang builds (fuzzing, ThreadSanitizer) compile the core against GCC 12's libstdc++.
#
# clang 16 in C++20 mode instantiates the constexpr destructor of std::vector<BoolClause> at the
# in-class `static BoolQuery empty() { return {}; }` of src/core/search/query.h, where
# BoolClause is still incomplete, and stops with "arithmetic on a pointer to an incomplete
# type" in bm25_search.cpp and plain_search.cpp (GCC accepts it). Until that header defines the
# function after BoolClause, clang builds compile against a generated copy of the header that
# does exactly that and nothing else. The copy is rebuilt at every configure (the header is a
# configure dependency), and none is made once the header no longer has that line.
#
# Used with include() from fuzz/CMakeLists.txt and through -DCMAKE_PROJECT_INCLUDE=<this file>
# for a build of the top-level project.
include_guard(GLOBAL)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  get_filename_component(_qv_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  set(_qv_header "${_qv_root}/src/core/search/query.h")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_qv_header}")
  file(READ "${_qv_header}" _qv_text)
  set(_qv_inline "    static BoolQuery empty() { return {}; }\n")
  set(_qv_clause "struct BoolClause {\n    Occur occur;\n    BoolQuery query;\n};\n")
  string(FIND "${_qv_text}" "${_qv_inline}" _qv_at_inline)
  string(FIND "${_qv_text}" "${_qv_clause}" _qv_at_clause)
  set(_qv_dir "${CMAKE_BINARY_DIR}/clang-compat")
  file(REMOVE_RECURSE "${_qv_dir}")
  if(NOT _qv_at_inline EQUAL -1 AND NOT _qv_at_clause EQUAL -1)
    string(REPLACE "${_qv_inline}" "    static BoolQuery empty();\n" _qv_text "${_qv_text}")
    string(REPLACE "${_qv_clause}" "${_qv_clause}\ninline BoolQuery BoolQuery::empty() { return {}; }\n"
           _qv_text "${_qv_text}")
    file(WRITE "${_qv_dir}/core/search/query.h" "${_qv_text}")
    # -iquote directories are searched before -I ones for #include "...".
    add_compile_options(-iquote "${_qv_dir}")
    message(STATUS "clang-compat: compiling against a copy of core/search/query.h with BoolQuery::empty() out of class")
  endif()
endif()
