#!/usr/bin/env bash
# Regenerates the page's own artwork in public/: the background, the six shop pictures and the
# two community icons. Needs ImageMagick's convert. The results are committed; run this only to
# change them.
set -euo pipefail
cd "$(dirname "$0")/../public"

# Debian names ImageMagick 6's tool convert-im6.q16; ImageMagick 7 calls it magick.
for candidate in magick convert-im6.q16 convert; do
  if command -v "$candidate" >/dev/null; then im=$candidate; break; fi
done
convert() { "$im" "$@"; }
mkdir -p backgrounds shopitems communityIcons

# Background: a night sky over two mountain ridges, with a warm glow on the horizon.
convert -size 1600x1000 gradient:'#1d2a3b-#0a0e14' \
  \( -size 1600x1000 xc:none -fill '#ff6800' -draw 'ellipse 800,650 560,130 0,360' \
     -blur 0x90 -channel A -evaluate multiply 0.5 +channel \) -compose over -composite \
  -fill '#152030' -draw 'polygon 0,700 180,560 330,640 520,470 700,610 860,520 1050,640 1230,490 1420,620 1600,540 1600,1000 0,1000' \
  -fill '#0c1219' -draw 'polygon 0,810 250,690 420,760 640,650 900,790 1120,700 1350,780 1600,690 1600,1000 0,1000' \
  -blur 0x1.5 -strip -interlace Plane -quality 78 backgrounds/bg1.jpg

# Shop pictures: 960 x 200 (the panel is a wide strip), a colour field with an emblem per item.
shop() { # name colour-from colour-to emblem-draw
  local out=$1 from=$2 to=$3 draw=$4
  # The PNG pictures stay flat (few colours) so that they compress well; the JPEGs get texture.
  local texture=(\( -size 960x200 plasma:'#00000000-#ffffff30' -blur 0x6 \) -compose overlay -composite)
  local args=(-strip -interlace Plane -quality 74)
  case $out in
    *.png) texture=(-ordered-dither o8x8,8); args=(-strip -colors 24 -define png:compression-level=9) ;;
  esac
  convert -seed 5 -size 960x200 gradient:"$from-$to" "${texture[@]}" \
    -fill 'rgba(255,255,255,0.85)' -stroke 'rgba(0,0,0,0.35)' -strokewidth 3 -draw "$draw" \
    "${args[@]}" "shopitems/$out"
}
shop ShopItem1.jpeg '#3a1d0a' '#ff6800' "polygon 665,45 735,45 760,100 700,160 640,100"
shop ShopItem2.jpeg '#1a2230' '#5a6f8c' "roundrectangle 660,40 740,160 24,24"
shop ShopItem3.png '#2a230a' '#ede697' "circle 700,100 700,45"
shop ShopItem4.jpeg '#0e2218' '#75b797' "ellipse 700,105 80,45 0,360"
shop ShopItem5.png '#2a0c1a' '#c04a8a' "polygon 700,40 718,84 765,88 729,118 740,165 700,140 660,165 671,118 635,88 682,84"
shop ShopItem6.jpeg '#241c05' '#d9a520' "circle 700,100 700,48"

# Community icons: 32 x 32 and 16 x 16 in one file.
icon() { # name background glyph-draw
  convert -size 32x32 xc:none -fill "$2" -draw "roundrectangle 1,1 30,30 6,6" \
    -fill white -draw "$3" \( +clone -resize 16x16 \) "communityIcons/$1"
}
icon communityA.ico '#2f6fb3' "polygon 9,8 16,24 23,8 20,8 16,18 12,8"
icon communityB.ico '#8a4fc4' "circle 16,16 16,8"
