# draw-icons: redraws the tray icons in resources/png.
#
# Not part of the normal build; the PNGs are committed. To redraw:
#   cmake --build <build-dir> --target draw-icons
#   <build-dir>/draw-icons resources/png
#
# Included from the top-level CMakeLists.txt after the Qt look-up (CORVANE_QT).

find_package(${CORVANE_QT} ${CORVANE_QT_MIN} REQUIRED COMPONENTS Gui)

add_executable(draw-icons EXCLUDE_FROM_ALL
    ${CMAKE_CURRENT_LIST_DIR}/draw_icons.cpp)
target_link_libraries(draw-icons PRIVATE Qt::Gui)
set_target_properties(draw-icons PROPERTIES
    CXX_STANDARD 17
    CXX_STANDARD_REQUIRED ON
    AUTOMOC OFF)
