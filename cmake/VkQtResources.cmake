# The GUI's two resource collections, made by the build:
#  - `vorlent`: the icons and spinner frames that vk_qt_drawres draws, and the monospace font
#    (src/qt/res/fonts), stored uncompressed;
#  - `vorlent_locale`: one compiled catalogue per locale, written here as .ts files and
#    compiled by lrelease.
# Both are compiled by rcc in its format version 1, which stores no modification times.

# The locales the GUI ships a catalogue for.
set(VK_QT_LOCALES
  am ar az az@latin be bg bn br bs ca cmn cs cy da de de_AT de_CH el en eo es es_CL es_CO
  es_DO es_MX es_SV es_VE et eu fa fi fil fo fr fr_CM fr_LU ga ga_IE gd gl gl_ES gu ha hak he
  hi hr hu id is it ja ka kk kk@latin kl km kn ko ku ku_IQ ky la lb lt lv mg mi mk ml mn mr
  mr_IN ms mt my nb ne nl no pa pam pl pt pt_BR ro ru sc sd si sk sl sn so sq sr
  sr@ijekavianlatin sr@latin sv sw szl ta te th tk tl tr ug uk ur uz uz@Cyrl uz@Latn vi yo
  yue zh zh-Hans zh-Hant zh_CN zh_HK zh_TW zu)

# Texts translated so far, as "locale|context|source|translation". A territory's catalogue
# holds only what differs from its language's. German has no catalogue for Germany: de_DE
# reads the language's.
set(VK_QT_TRANSLATIONS
  "de|QObject|Amount|Betrag"
  "de|QObject|Unroutable|Nicht routbar"
  "de|QObject|default wallet|Standard-Wallet"
  "pt|QObject|Amount|Quantia"
  "pt|QObject|default wallet|carteira predefinida"
  "pt_BR|QObject|Amount|Valor"
  "pt_BR|QObject|default wallet|carteira padrão")

function(vk_qt_ts_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(vk_qt_resources target)
  set(res "${CMAKE_CURRENT_BINARY_DIR}/qt_res")
  set(font "${PROJECT_SOURCE_DIR}/src/qt/res/fonts/RobotoMono_700Bold.ttf")

  # The drawing program runs in the build: in a sanitizer build it is instrumented too, and
  # Qt's own start-up allocations are no leak of ours.
  add_executable(vk_qt_drawres "${PROJECT_SOURCE_DIR}/src/qt/res/drawres.cpp")
  target_link_libraries(vk_qt_drawres PRIVATE Qt5::Gui)
  set(pngs "")
  foreach(name vorlent edit editcopy eye eye_minus eye_plus hd_disabled hd_enabled lock_closed
      lock_open overview proxy receiving_addresses transaction_0 transaction_abandoned tx_inout
      tx_input tx_mined tx_output warning transaction_1 transaction_2 transaction_3 transaction_4
      transaction_5 fontbigger fontsmaller export remove send synced transaction_confirmed add
      address-book connect_0 connect_1 connect_2 connect_3 connect_4 editpaste history
      network_disabled prompticon transaction_conflicted)
    list(APPEND pngs "${res}/icons/${name}.png")
  endforeach()
  foreach(frame RANGE 35)
    string(LENGTH "${frame}" len)
    set(padded "${frame}")
    if(len EQUAL 1)
      set(padded "00${frame}")
    elseif(len EQUAL 2)
      set(padded "0${frame}")
    endif()
    list(APPEND pngs "${res}/animation/spinner-${padded}.png")
  endforeach()
  add_custom_command(OUTPUT "${res}/vorlent.qrc" ${pngs}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=offscreen
            $<TARGET_FILE:vk_qt_drawres> "${res}" "${font}"
    DEPENDS vk_qt_drawres "${font}"
    COMMENT "Drawing the GUI's icons and spinner frames")
  add_custom_command(OUTPUT "${res}/qrc_vorlent.cpp"
    COMMAND Qt5::rcc --format-version 1 --no-compress --name vorlent -o "${res}/qrc_vorlent.cpp" "${res}/vorlent.qrc"
    DEPENDS "${res}/vorlent.qrc" ${pngs} "${font}"
    COMMENT "Compiling the resource collection vorlent")

  # Catalogues: written only when their text changes, so a new configure rebuilds nothing.
  set(ts_files "")
  set(qm_files "")
  set(locale_qrc "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/translations\">\n")
  foreach(locale IN LISTS VK_QT_LOCALES)
    set(messages "")
    foreach(entry IN LISTS VK_QT_TRANSLATIONS)
      string(REPLACE "|" ";" fields "${entry}")
      list(GET fields 0 l)
      if(l STREQUAL locale)
        list(GET fields 1 context)
        list(GET fields 2 source)
        list(GET fields 3 translation)
        vk_qt_ts_escape(source "${source}")
        vk_qt_ts_escape(translation "${translation}")
        string(APPEND messages "<context>\n    <name>${context}</name>\n    <message>\n"
          "        <source>${source}</source>\n        <translation>${translation}</translation>\n"
          "    </message>\n</context>\n")
      endif()
    endforeach()
    file(GENERATE OUTPUT "${res}/translations/${locale}.ts" CONTENT
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n<TS version=\"2.1\" language=\"${locale}\">\n${messages}</TS>\n")
    list(APPEND ts_files "${res}/translations/${locale}.ts")
    list(APPEND qm_files "${res}/translations/${locale}.qm")
    string(APPEND locale_qrc "  <file alias=\"${locale}\">${locale}.qm</file>\n")
  endforeach()
  string(APPEND locale_qrc "</qresource>\n</RCC>\n")
  file(GENERATE OUTPUT "${res}/translations/vorlent_locale.qrc" CONTENT "${locale_qrc}")
  # A catalogue without any translation is still written (-idbased off, -nounfinished off).
  add_custom_command(OUTPUT ${qm_files}
    COMMAND Qt5::lrelease -silent ${ts_files}
    DEPENDS ${ts_files}
    COMMENT "Compiling the translation catalogues")
  add_custom_command(OUTPUT "${res}/qrc_vorlent_locale.cpp"
    COMMAND Qt5::rcc --format-version 1 --name vorlent_locale -o "${res}/qrc_vorlent_locale.cpp"
            "${res}/translations/vorlent_locale.qrc"
    DEPENDS "${res}/translations/vorlent_locale.qrc" ${qm_files}
    COMMENT "Compiling the resource collection vorlent_locale")

  set(generated "${res}/qrc_vorlent.cpp" "${res}/qrc_vorlent_locale.cpp")
  set_source_files_properties(${generated} PROPERTIES GENERATED ON SKIP_AUTOMOC ON SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE ${generated})
endfunction()
