# Installs the built library into a fresh prefix and builds the messaging
# example outside the tree against it twice: through find_package and
# through pkg-config. Then runs the two builds against fake-service, one as
# alice, the other as bob. Nothing of the library is rebuilt.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DCXX=... -DCXX_FLAGS=... -DFAKE_SERVICE=...
#         -P install_consumer.cmake
foreach(v BUILD_DIR SOURCE_DIR CXX FAKE_SERVICE)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "install_consumer: ${v} not given")
  endif()
endforeach()
set(work ${BUILD_DIR}/install-consumer)
set(prefix ${work}/prefix)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install_consumer: ${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
file(GLOB_RECURSE sonames LIST_DIRECTORIES false ${prefix}/*/libzorvapyx.so.2.2.2)
if(NOT sonames)
  message(FATAL_ERROR "install_consumer: no libzorvapyx.so.2.2.2 installed")
endif()
list(GET sonames 0 library)
get_filename_component(libdir ${library} DIRECTORY)
run("readelf" readelf -d ${library})
if(NOT run_output MATCHES "SONAME\\)[^\n]*\\[libzorvapyx\\.so\\.2\\.2\\.2\\]")
  message(FATAL_ERROR "install_consumer: the SONAME is not libzorvapyx.so.2.2.2:\n${run_output}")
endif()

separate_arguments(flags UNIX_COMMAND "${CXX_FLAGS}")
run("configure through find_package" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/consumer
    -B ${work}/cmake-build -G Ninja -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    -DCMAKE_CXX_STANDARD=17 -DCMAKE_PREFIX_PATH=${prefix} -DEXAMPLES_DIR=${SOURCE_DIR}/examples)
run("build through find_package" ${CMAKE_COMMAND} --build ${work}/cmake-build)

set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
run("pkg-config" pkg-config --cflags --libs zorvapyx)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run("build through pkg-config" ${CXX} -std=c++17 ${flags} -I${SOURCE_DIR}/examples
    ${SOURCE_DIR}/examples/messaging.cpp ${pc_flags} -Wl,-rpath,${libdir}
    -o ${work}/pkg-config-messaging-example)

run("the examples against fake-service" ${SOURCE_DIR}/examples/run-against-fake-service ${FAKE_SERVICE}
    -- find_package "messaging over tcp" ${work}/cmake-build/messaging-example alice bob tcp @PARAMETERS@
    -- pkg-config "messaging over udp" ${work}/pkg-config-messaging-example bob alice udp @PARAMETERS@)
message("${run_output}")
file(REMOVE_RECURSE ${work})
