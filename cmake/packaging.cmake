# Install rules and the Debian package.
#
#   make install [PREFIX=/usr/local] [DESTDIR=]   the programs in bin/, README and docs/
#                                                  in share/doc/lssvm-cg/, and when built
#                                                  the MPI programs in
#                                                  libexec/lssvm-cg/mpi/
#   make package                                   build/lssvm-cg_<version>_<arch>.deb
#
# The programs link the library statically; the package depends only on the
# C and C++ runtime libraries, as dpkg-shlibdeps finds them. The MPI programs
# (install component "mpi") stay out of it: they would make it depend on Open
# MPI.
include(GNUInstallDirs)

set(LSSVM_PACKAGE_NAME lssvm-cg)
set(LSSVM_PACKAGE_VERSION 1.0.0)
set(LSSVM_PACKAGE_MAINTAINER
    "LS-SVM CG tools maintainers <maintainers@users.noreply.c-seed-d3b8de83.example>"
    CACHE STRING "Maintainer field of the Debian package")

install(TARGETS ${LSSVM_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${LSSVM_PACKAGE_NAME})
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${LSSVM_PACKAGE_NAME})
# The MPI programs keep the names of the others, so they go in a folder of
# their own, the same path on every machine of an mpirun.
if(LSSVM_MPI_BUILT)
  install(TARGETS ${LSSVM_MPI_PROGRAMS}
          RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/${LSSVM_PACKAGE_NAME}/mpi COMPONENT mpi)
endif()

set(CPACK_GENERATOR DEB)
# One package of everything but the MPI programs.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
set(CPACK_PACKAGE_NAME ${LSSVM_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${LSSVM_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${LSSVM_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "least-squares SVM training by multi-right-hand-side conjugate gradients")
set(CPACK_PACKAGE_DESCRIPTION
    "Eight console programs that train least-squares support vector machines (a\n\
two-class classifier and a function estimator, with linear, polynomial or\n\
Gaussian RBF kernels) by a conjugate-gradient solver for several right-hand\n\
sides at once, save and resume the solver's state, and apply trained models to\n\
new points, exchanging raw binary files in a directory; and lssvm_data, which\n\
writes those files from CSV tables and reads the results back as CSV, scores\n\
and SVG charts.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LSSVM_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
find_program(LSSVM_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(LSSVM_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()
include(CPack)
