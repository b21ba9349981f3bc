# Turns a PEM bundle into a C++ source holding it as one string.
file(READ "${IN}" pem HEX)
string(LENGTH "${pem}" hexlen)
math(EXPR bytes "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${pem}")
file(WRITE "${OUT}" "// Generated at build time from the PEM bundle; do not edit.\n#include <cstddef>\nnamespace upstream::network {\nextern const unsigned char kRootCertificates[] = {${body} 0x00};\nextern const std::size_t kRootCertificatesSize = ${bytes};\n}\n")
