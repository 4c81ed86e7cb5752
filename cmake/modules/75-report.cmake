# The grade report page: pictures, charts and figures of one grading run as one HTML file;
# report_html holds the frame and parts that every page of the engine shares.
lumivane_module(report DEPS lv_cube lv_colorspace lv_imageio lv_frames lv_quality SOURCES src/lumivane/report_html.cpp)
# The scene page of a batch: every shot's pictures and figures and their colours drawn together.
lumivane_module(scene_report DEPS lv_report lv_colorspace lv_imageio lv_frames)
