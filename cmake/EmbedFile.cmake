# embed_file(INPUT SYMBOL HEADER): at build time, turn INPUT into a header under
# ${CMAKE_BINARY_DIR}/embedded (HEADER may hold a subdirectory) that defines SYMBOL as a constexpr std::string_view
# holding the file's exact bytes. The header is regenerated whenever INPUT changes.
function(embed_file input symbol header)
  set(output ${CMAKE_BINARY_DIR}/embedded/${header})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFileScript.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/EmbedFileScript.cmake
    COMMENT "Embedding ${input}"
    VERBATIM)
  set(ORVANE_EMBEDDED_HEADERS ${ORVANE_EMBEDDED_HEADERS} ${output} PARENT_SCOPE)
endfunction()
