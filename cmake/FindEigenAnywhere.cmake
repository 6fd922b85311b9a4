# Eigen 3.4 from the system (Debian's libeigen3-dev) when present, otherwise
# from the cmeel-eigen wheel, which installs under <site-packages>/cmeel.prefix,
# a prefix that neither CMake nor scikit-build-core searches by itself.
find_package(Eigen3 3.4 CONFIG QUIET)
if(NOT TARGET Eigen3::Eigen)
  set(_cmeel_prefixes)
  foreach(_entry IN LISTS CMAKE_PREFIX_PATH)
    list(APPEND _cmeel_prefixes "${_entry}/cmeel.prefix")
  endforeach()
  find_package(Python 3.9 QUIET COMPONENTS Interpreter)
  if(Python_EXECUTABLE)
    execute_process(
      COMMAND "${Python_EXECUTABLE}" -c
        "import sys, os; print(';'.join(os.path.join(p, 'cmeel.prefix') for p in sys.path if p))"
      OUTPUT_VARIABLE _python_prefixes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    list(APPEND _cmeel_prefixes ${_python_prefixes})
  endif()
  find_package(Eigen3 3.4 CONFIG REQUIRED PATHS ${_cmeel_prefixes} NO_DEFAULT_PATH)
endif()
message(STATUS "Eigen3 ${Eigen3_VERSION} from ${Eigen3_DIR}")
