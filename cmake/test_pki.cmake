# Makes a throw-away certificate authority and three loopback server certificates for the
# tests: one signed by the test CA (trusted only when VL_EXTRA_CA_PEM names its ca.pem), one
# signed by a second CA that nothing trusts, and one of the test CA for another host name; and
# a twin of the test CA (its name, another key) that signs nothing. Keys live only in the build
# folder.
function(vl_make_test_pki dir)
  if(EXISTS "${dir}/server.pem" AND EXISTS "${dir}/rogue-server.pem"
     AND EXISTS "${dir}/wrong-name-server.pem" AND EXISTS "${dir}/twin-ca.pem")
    return()
  endif()
  find_program(VL_OPENSSL openssl REQUIRED)
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${dir}/server.ext"
    "basicConstraints=critical,CA:FALSE\n"
    "keyUsage=critical,digitalSignature\n"
    "extendedKeyUsage=serverAuth\n"
    "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
  file(WRITE "${dir}/wrong-name.ext"
    "basicConstraints=critical,CA:FALSE\n"
    "keyUsage=critical,digitalSignature\n"
    "extendedKeyUsage=serverAuth\n"
    "subjectAltName=DNS:elsewhere.invalid\n")
  set(steps)
  foreach(prefix "" "rogue-")
    list(APPEND steps
      "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 -keyout ${prefix}ca.key -out ${prefix}ca.pem -subj /CN=Velmorandi-Link-${prefix}test-CA -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
      "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ${prefix}server.key -out ${prefix}server.csr -subj /CN=localhost"
      "x509 -req -in ${prefix}server.csr -CA ${prefix}ca.pem -CAkey ${prefix}ca.key -CAcreateserial -days 3650 -extfile server.ext -out ${prefix}server.pem")
  endforeach()
  list(APPEND steps
    "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout wrong-name-server.key -out wrong-name-server.csr -subj /CN=elsewhere.invalid"
    "x509 -req -in wrong-name-server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -extfile wrong-name.ext -out wrong-name-server.pem"
    "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 -keyout twin-ca.key -out twin-ca.pem -subj /CN=Velmorandi-Link-test-CA -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign")
  foreach(step ${steps})
    separate_arguments(args UNIX_COMMAND "${step}")
    execute_process(COMMAND ${VL_OPENSSL} ${args} WORKING_DIRECTORY "${dir}"
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "test PKI: openssl ${step} failed: ${err}")
    endif()
  endforeach()
endfunction()
