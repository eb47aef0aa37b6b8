// A throwaway test CA and one server certificate signed by it, made with the
// openssl command in `dir`: ca.pem (what a client trusts), server.pem and
// server.key (what nginx serves). EC keys, valid for two days.
#ifndef TESTS_CORE_SUPPORT_TEST_CERTIFICATES_H
#define TESTS_CORE_SUPPORT_TEST_CERTIFICATES_H

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testserver {

/* `alt_names` is the subjectAltName list, such as "IP:127.0.0.1,DNS:localhost";
 * `common_name` the server certificate's CN. Returns "" on success, else why. */
inline std::string make_test_certificates(const std::string &dir, const std::string &alt_names,
                                          const std::string &common_name)
{
    {
        std::ofstream ext(dir + "/server.ext", std::ios::trunc);
        ext << "subjectAltName=" << alt_names << "\nbasicConstraints=CA:FALSE\n"
            << "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    }
    const std::string commands =
        "cd '" + dir + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj '/CN=nimbra throwaway test CA' && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout server.key -out server.csr -subj '/CN=" + common_name + "' && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile server.ext";
    const std::string full = "(" + commands + ") >'" + dir + "/openssl.log' 2>&1";
    if (system(full.c_str()) == 0)
        return "";
    std::ifstream in(dir + "/openssl.log");
    std::stringstream text;
    text << in.rdbuf();
    return "cannot make the test certificates with openssl: " + text.str();
}

}  // namespace testserver

#endif
