# The grade report page: pictures, charts and figures of one grading run as one HTML file.
lumivane_module(report DEPS lv_cube lv_colorspace lv_imageio lv_frames lv_quality)
