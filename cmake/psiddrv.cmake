# The tune player's driver, assembled with acme and built into the library
# as the array psid_driver.
find_program(ZEKO_ACME acme REQUIRED)

set(ZEKO_PSIDDRV_BIN ${CMAKE_BINARY_DIR}/generated/psiddrv.bin)
set(ZEKO_PSIDDRV_CPP ${CMAKE_BINARY_DIR}/generated/psiddrv.cpp)
add_custom_command(
  OUTPUT ${ZEKO_PSIDDRV_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${ZEKO_ACME} --strict-segments --format plain --outfile ${ZEKO_PSIDDRV_BIN}
          ${CMAKE_SOURCE_DIR}/c64/psiddrv.a
  COMMAND ${CMAKE_COMMAND} -DIN=${ZEKO_PSIDDRV_BIN} -DOUT=${ZEKO_PSIDDRV_CPP} -DNAME=psid_driver
          -DSIZE=272 -P ${CMAKE_SOURCE_DIR}/cmake/bin2cpp.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/c64/psiddrv.a ${CMAKE_SOURCE_DIR}/cmake/bin2cpp.cmake
  COMMENT "Assembling the tune player's driver"
  VERBATIM)
target_sources(zekolib PRIVATE ${ZEKO_PSIDDRV_CPP})
