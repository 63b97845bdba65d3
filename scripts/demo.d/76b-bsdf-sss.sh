# demo: BSDF family, subsurface: the dipole coefficients of a closure's index, phase and colours with the diffusion profile at four radii, an irradiance packed into four bytes, and a subsurface slab with a sharp shadow edge beside a subsurface sphere as "closures" materials
set -e
"$KOVA" bsdf sss --ior 1.3 --phase 0 --scatter 1,0.5,0.25 --diffuse 0.8,0.5,0.3 --profile 0.1,0.5,1,2
"$KOVA" bsdf pack 1,0.5,0.25
cd "$EXAMPLES/render"
"$KOVA" render scene subsurface.json --size 96x60 --spp 2 -o "$DEMO_OUT/subsurface.png"
