# System files that the program finds along its search path ("$$" is the
# program's directory plus the machine name): copied next to the built
# program and installed next to the installed one.
set(ZEKO_DATA_FILES C64/default.zpl C64/vivid.zpl C64/soft.zpl C64/mono.zpl C64/green.zpl
                     C64/amber.zpl)

foreach(file IN LISTS ZEKO_DATA_FILES)
  configure_file(${CMAKE_SOURCE_DIR}/data/${file} ${CMAKE_BINARY_DIR}/${file} COPYONLY)
  get_filename_component(dir ${file} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/data/${file} DESTINATION bin/${dir})
endforeach()
